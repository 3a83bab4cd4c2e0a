// The VHD container: fixed disks (the disk followed by a 512-byte footer) and dynamic disks (a
// block allocation table over blocks that each carry a sector bitmap). Differencing disks and
// other kinds are refused. All integers are big-endian.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sources/container.h"

namespace ovl::sources {

class Vhd final : public Container {
public:
    // Validates the whole structure of the open file; throws ToolError "image container: " + text.
    explicit Vhd(ContainerFile file);
    // The same for the file at `path`, opened here.
    explicit Vhd(const std::filesystem::path& path) : Vhd(openContainerFile(path)) {}

    void readPayload(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) override;
    std::string formatName() const override { return isFixed_ ? "vhd-fixed" : "vhd-dynamic"; }

private:
    void openDynamic(const std::vector<std::uint8_t>& footer);

    bool isFixed_ = false;
    std::uint32_t blockSize_ = 0;
    std::uint32_t bitmapBytes_ = 0;
    std::vector<std::uint32_t> bat_;  // 512-byte sector of each block in the file, or unallocated
    std::int64_t cachedBlock_ = -1;
    std::vector<std::uint8_t> cachedBitmap_;
};

}  // namespace ovl::sources
