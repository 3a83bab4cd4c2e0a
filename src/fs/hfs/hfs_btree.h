// The leaf records of an HFS or HFS+ B-tree file, visited through the leaves' forward links
// only (index nodes are never read), every node checked against the header node's counts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fs/hfs/hfs_fork.h"

namespace ovl::fs::hfs {

inline constexpr std::uint64_t kMaxBTreeBytes = std::uint64_t{256} << 20;
inline constexpr std::uint32_t kMaxLeafRecords = 200000;
inline constexpr std::size_t kMaxLeaves = 65536;
inline constexpr std::uint16_t kMaxTreeDepth = 32;

// (fork, offset, length) -> the fork's bytes.
using HfsForkReader = std::function<std::vector<std::uint8_t>(const Fork&, std::uint64_t, std::uint64_t)>;
using HfsRecordVisitor = std::function<void(std::span<const std::uint8_t>)>;

// Calls `visit` once per leaf record (key and data), in leaf-chain order.
void readHfsBTree(const Fork& fork, const HfsForkReader& read, const HfsRecordVisitor& visit);

}  // namespace ovl::fs::hfs
