// The block source over a raw image file (and over the capture's own range files). The size is
// the one given at construction. A sequential read that fails (the file turns out shorter, its
// device went away, or the disk under it gives a media error) stops as a vanished source; a
// positional read reports a media error as a bad block, for the rescue passes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/durable_file.h"
#include "sources/block_source.h"

namespace ovl::sources {

class FileBlockSource final : public BlockSource {
public:
    // Opens the file for reading without locking it against others, and without blocking: a
    // pipe or a socket put under the name is refused. Throws ToolError "cannot open image file: "
    // + path, or "image file is not a regular file: " + path.
    FileBlockSource(const std::filesystem::path& path, std::uint32_t sectorSize, std::uint64_t size);
    // Reads the file already open.
    FileBlockSource(platform::FileHandle file, std::uint32_t sectorSize, std::uint64_t size);

    std::uint64_t read(void* buffer, std::uint64_t length) override;
    ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return sectorSize_; }
    const std::vector<BadRegion>& badRegions() const override { return badRegions_; }
    std::uint64_t zeroFilledBytes() const override { return zeroFilledBytes_; }

private:
    [[noreturn]] void throwUnreadable(std::uint64_t offset) const;

    platform::FileHandle file_;
    std::uint32_t sectorSize_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<BadRegion> badRegions_;
    std::uint64_t zeroFilledBytes_ = 0;
};

}  // namespace ovl::sources
