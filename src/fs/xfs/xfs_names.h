// The entry name of an XFS directory entry's name bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovl::fs::xfs {

// The shared byte-name escaping; throws "unrepresentable XFS filename".
std::string safeXfsName(std::span<const std::uint8_t> name);

}  // namespace ovl::fs::xfs
