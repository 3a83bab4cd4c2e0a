// The device calls under drive probing and raw drive reading. The system backend opens device
// nodes and issues pread and block-device ioctls; tests replace it with a scripted fake (bad
// sectors, hanging reads, a device that vanishes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace ovl::platform {

enum class DeviceOpenMode {
    query,       // metadata queries only: never blocks on a missing medium
    directRead,  // unbuffered reads that bypass the page cache
};

struct DeviceOpenResult {
    int handle = -1;  // >= 0 on success
    int error = 0;    // errno value on failure
};

struct DeviceReadOutcome {
    int error = 0;                  // 0, or the errno value of the failure
    std::uint64_t transferred = 0;  // bytes that arrived before the end or the failure
};

class BlockDeviceBackend {
public:
    virtual ~BlockDeviceBackend() = default;

    virtual DeviceOpenResult open(const std::filesystem::path& path, DeviceOpenMode mode) = 0;
    virtual void close(int handle) = 0;

    // Blocking positional read of up to `length` bytes. A device that has left the system
    // reports a device-gone error (isDeviceGoneError) even where the kernel says EIO.
    virtual DeviceReadOutcome readAt(int handle, void* buffer, std::uint64_t length, std::uint64_t offset) = 0;

    // The device's length in bytes and logical sector size; empty when the handle is not a
    // block device or the query fails.
    virtual std::optional<std::uint64_t> sizeInBytes(int handle) = 0;
    virtual std::optional<std::uint32_t> logicalSectorSize(int handle) = 0;
};

// The backend over the running system's devices; `sysRoot` is where sysfs is mounted (used to
// tell a vanished device from a failing one).
std::shared_ptr<BlockDeviceBackend> systemBlockDeviceBackend(const std::filesystem::path& sysRoot = "/sys");

}  // namespace ovl::platform
