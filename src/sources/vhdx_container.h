// The VHDX container (standalone disks): headers, region tables, metadata and the block
// allocation table are validated whole (CRC-32C checksums, bounds, overlaps); an active log,
// a parent disk or partially present blocks refuse the image. All integers are little-endian.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sources/container.h"

namespace ovl::sources {

class Vhdx final : public Container {
public:
    // Validates the whole structure of the open file; throws ToolError "image container: " + text.
    explicit Vhdx(ContainerFile file);
    // The same for the file at `path`, opened here.
    explicit Vhdx(const std::filesystem::path& path) : Vhdx(openContainerFile(path)) {}

    void readPayload(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) override;
    std::string formatName() const override { return "vhdx"; }

private:
    std::uint32_t blockSize_ = 0;
    std::vector<std::uint64_t> bat_;  // file offset of each fully present block, 0 for none
};

}  // namespace ovl::sources
