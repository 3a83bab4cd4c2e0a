// An image container (VHD, VHDX, E01) as the block source of the logical disk it holds. Every
// format reads through the same checked path; faults are ToolErrors "image container: " + text,
// and nothing is ever zero-filled or skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sources/block_source.h"
#include "sources/container_file.h"

namespace ovl::sources {

class Container : public BlockSource {
public:
    // Takes the container file, open; the subclass then parses its metadata and sets the geometry.
    explicit Container(ContainerFile file);

    // Positional and sequential reads of the logical disk, whole sectors, at most 64 MiB each.
    std::uint64_t read(void* buffer, std::uint64_t length) override;
    ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return logicalSize_; }
    std::uint32_t sectorSize() const override { return sectorSize_; }
    // The unreadable regions the image itself records (E01 acquisition errors).
    const std::vector<BadRegion>& badRegions() const override { return acquisitionErrors_; }
    std::uint64_t zeroFilledBytes() const override { return 0; }

    // Fills buffer with the logical disk's bytes [offset, offset + length): offset and length
    // whole sectors, length from one sector to 64 MiB, inside the disk.
    virtual void readPayload(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) = 0;
    // "vhd-fixed", "vhd-dynamic", "vhdx" or "e01".
    virtual std::string formatName() const = 0;

protected:
    ContainerFile file_;
    std::uint64_t logicalSize_ = 0;
    std::uint64_t position_ = 0;
    std::uint32_t sectorSize_ = 512;
    std::vector<BadRegion> acquisitionErrors_;

private:
    std::vector<std::uint8_t> scratch_;  // readAt's temporary, kept between reads
};

// The source's format name when it is a container, otherwise "raw".
std::string containerFormatName(const BlockSource& source);

}  // namespace ovl::sources
