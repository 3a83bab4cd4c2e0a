// Read-only loop devices: an open file attached as a block device (only a leading part of it
// when a size limit is given) whose partition table the kernel reads; found again by the file
// it reads, and detached. Tests replace the system backend with a scripted fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ovl::platform {

struct LoopOutcome {
    int error = 0;          // 0, or the errno of the failed call
    std::string operation;  // the call that failed, for the message
    std::string device;     // "/dev/loopN" on success
};

class LoopDeviceBackend {
public:
    virtual ~LoopDeviceBackend() = default;

    // Attaches the first `sizeLimit` bytes of the open file read-only, with a partition scan;
    // the device stays attached after the process ends. `fileName` is recorded for display.
    virtual LoopOutcome attachReadOnly(int fileDescriptor, std::uint64_t sizeLimit, const std::string& fileName) = 0;

    // The partition devices of an attached device ("/dev/loop3p1", ...) in partition order.
    virtual std::vector<std::string> partitions(const std::string& device) = 0;

    // Detaches the loop device that reads the file at `path` (the same file, not the same
    // name): ENXIO when none does.
    virtual LoopOutcome detachFile(const std::filesystem::path& path) = 0;
};

std::shared_ptr<LoopDeviceBackend> systemLoopDevices();

}  // namespace ovl::platform
