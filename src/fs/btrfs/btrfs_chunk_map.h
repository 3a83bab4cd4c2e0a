// The Btrfs chunk map: which device bytes hold each logical address range. A chunk with several
// stripes keeps one full copy per stripe (a mirror); striped and parity profiles are refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/btrfs/btrfs_key.h"

namespace ovl::fs::btrfs {

inline constexpr std::size_t kMaxChunks = 65536;
inline constexpr std::uint16_t kMaxStripes = 4;
inline constexpr std::size_t kChunkItemFixedBytes = 48;
inline constexpr std::size_t kStripeBytes = 32;

inline constexpr std::uint64_t kChunkData = 0x1;
inline constexpr std::uint64_t kChunkSystem = 0x2;
inline constexpr std::uint64_t kChunkMetadata = 0x4;
inline constexpr std::uint64_t kChunkTreeKinds = kChunkSystem | kChunkMetadata;
inline constexpr std::uint64_t kChunkAnyKind = kChunkData | kChunkSystem | kChunkMetadata;

struct BtrfsChunk {
    std::uint64_t logicalStart = 0;
    std::uint64_t length = 0;
    std::uint64_t typeBits = 0;
    std::vector<std::uint64_t> stripeOffsets;  // device (volume) byte offsets, in stripe order

    friend bool operator==(const BtrfsChunk&, const BtrfsChunk&) = default;
};

// What a chunk's stripes are checked against.
struct BtrfsDevice {
    std::uint32_t sectorSize = 0;
    std::uint64_t id = 0;
    std::uint64_t size = 0;
};

// One chunk item (after its key); throws the refusals of a chunk this reader cannot use.
BtrfsChunk parseChunkItem(const Key& key, const std::uint8_t* item, std::size_t length, const BtrfsDevice& device);

class BtrfsChunkMap {
public:
    // Adds a chunk to the map being built; a chunk already present must be identical.
    void insert(const BtrfsChunk& chunk);
    // Rebuilds the sorted chunk vector from the inserted chunks; throws "Btrfs chunks overlap".
    void settle();
    // The chunk holding all of [address, address + length), of a kind in `kinds`; `what` names
    // the address in the messages.
    const BtrfsChunk& map(std::uint64_t address, std::uint64_t length, std::uint64_t kinds,
                          const std::string& what) const;
    // Position of a chunk returned by map in the sorted vector.
    std::size_t indexOf(const BtrfsChunk& chunk) const { return static_cast<std::size_t>(&chunk - chunks_.data()); }
    const std::vector<BtrfsChunk>& chunks() const { return chunks_; }

private:
    std::map<std::uint64_t, BtrfsChunk> building_;
    std::vector<BtrfsChunk> chunks_;
};

}  // namespace ovl::fs::btrfs
