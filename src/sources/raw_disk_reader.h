// The block source over a drive's device node. Every read is bounded by a timeout; a block that
// fails or hangs is read again sector by sector under a shorter timeout, sectors that still fail
// are zero-filled and recorded (after eight sector timeouts in a row, the rest of the block
// with them, unread), and only a drive that has vanished stops the reading, with a resumable
// DeviceDisconnectedError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/block_device.h"
#include "platform/timed_device_reader.h"
#include "sources/block_source.h"

namespace ovl::sources {

// The timeouts every caller uses.
constexpr std::uint32_t rawBlockTimeoutMs = 60000;
constexpr std::uint32_t rawSectorTimeoutMs = 10000;

class RawDiskReader final : public BlockSource {
public:
    // Opens the device for unbuffered reading. `size` is the device length and is not measured
    // again. Throws ToolError when the device cannot be opened.
    RawDiskReader(const std::filesystem::path& devicePath, std::uint32_t sectorSize, std::uint64_t size,
                  std::uint32_t blockTimeoutMs, std::uint32_t sectorTimeoutMs,
                  std::shared_ptr<platform::BlockDeviceBackend> devices = platform::systemBlockDeviceBackend());
    ~RawDiskReader() override;

    // `length` is also the buffer's capacity: a final read that ends inside a sector transfers
    // the whole sector, so the buffer must hold it.
    std::uint64_t read(void* buffer, std::uint64_t length) override;
    ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return sectorSize_; }
    const std::vector<BadRegion>& badRegions() const override { return badRegions_; }
    std::uint64_t zeroFilledBytes() const override { return zeroFilledBytes_; }

private:
    [[noreturn]] void throwDisconnected(std::uint64_t offset, int error) const;
    std::uint64_t recoverSectorBySector(unsigned char* buffer, std::uint64_t transfer, std::uint64_t wanted);

    std::unique_ptr<platform::TimedDeviceReader> device_;
    std::uint32_t sectorSize_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::uint32_t blockTimeoutMs_;
    std::uint32_t sectorTimeoutMs_;
    std::vector<BadRegion> badRegions_;
    std::uint64_t zeroFilledBytes_ = 0;
};

}  // namespace ovl::sources
