// A block source over bytes in memory whose positional reads can be made to fail per sector,
// for tests of sources built on other sources.
#pragma once

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "sources/block_source.h"

namespace ovl::test {

class MemoryBlockSource final : public sources::BlockSource {
public:
    explicit MemoryBlockSource(std::string bytes, std::uint32_t sectorSize = 512)
        : bytes_(std::move(bytes)), sectorSize_(sectorSize) {}

    std::set<std::uint64_t> failingSectors;  // offsets whose reads fail with EIO
    std::set<std::uint64_t> goneSectors;     // offsets whose reads report the device gone
    std::vector<std::pair<std::uint64_t, std::uint64_t>> readLog;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> sequentialLog;  // (position, length) of each read

    std::uint64_t read(void* buffer, std::uint64_t length) override {
        sequentialLog.emplace_back(position_, length);
        const std::uint64_t n =
            std::min<std::uint64_t>(length, bytes_.size() - std::min<std::uint64_t>(position_, bytes_.size()));
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        return n;
    }

    sources::ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t) override {
        readLog.emplace_back(offset, length);
        sources::ReadResult r;
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - offset);
        for (std::uint64_t s = offset; s < offset + n; s += sectorSize_) {
            if (goneSectors.count(s) != 0) {
                r.deviceGone = true;
                r.errorCode = ENODEV;
                return r;
            }
            if (failingSectors.count(s) != 0) {
                r.errorCode = EIO;
                return r;
            }
        }
        std::memcpy(buffer, bytes_.data() + offset, n);
        r.ok = true;
        r.bytesRead = n;
        return r;
    }
    void seekTo(std::uint64_t offset) override { position_ = offset; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return bytes_.size(); }
    std::uint32_t sectorSize() const override { return sectorSize_; }
    const std::vector<sources::BadRegion>& badRegions() const override { return regions_; }
    std::uint64_t zeroFilledBytes() const override { return 0; }

private:
    std::string bytes_;
    std::uint32_t sectorSize_;
    std::uint64_t position_ = 0;
    std::vector<sources::BadRegion> regions_;
};

// Bytes that differ at every offset, so that a misplaced copy shows.
inline std::string patternBytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

}  // namespace ovl::test
