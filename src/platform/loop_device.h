// Read-only loop devices: an open file attached as a block device (only a leading part of it
// when a size limit is given) whose partition table the kernel reads; found again by the file
// it reads, and detached. Tests replace the system backend with a scripted fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovl::platform {

struct LoopOutcome {
    LoopOutcome() = default;
    LoopOutcome(int errorCode, std::string failedOperation, std::string deviceName)
        : error(errorCode), operation(std::move(failedOperation)), device(std::move(deviceName)) {}

    int error = 0;                       // 0, or the errno of the failed call
    std::string operation;               // the call that failed, for the message
    std::string device;                  // "/dev/loopN" on success
    std::string usedBy;                  // EBUSY from detachFile: what uses the device ("mounted at /mnt/x", ...)
    std::vector<std::string> leftAlone;  // detachFile: devices reading the file that attachReadOnly did not make
};

class LoopDeviceBackend {
public:
    virtual ~LoopDeviceBackend() = default;

    // Attaches the first `sizeLimit` bytes of the open file read-only, with a partition scan;
    // the device stays attached after the process ends. `fileName` is recorded for display.
    virtual LoopOutcome attachReadOnly(int fileDescriptor, std::uint64_t sizeLimit, const std::string& fileName) = 0;

    // The partition devices of an attached device ("/dev/loop3p1", ...) in partition order.
    virtual std::vector<std::string> partitions(const std::string& device) = 0;

    // Detaches the loop device that reads the file at `path` (the same file, not the same name)
    // as attachReadOnly attached it: read-only, from offset 0, limited to `sizeLimit` bytes.
    // Any other loop device of the file is left alone and listed in leftAlone, in the order of
    // the devices' numbers, whatever the outcome: ENXIO when none is the attachment. EBUSY, with `usedBy`, when a mount
    // or another program uses it; it then stays attached as it was.
    virtual LoopOutcome detachFile(const std::filesystem::path& path, std::uint64_t sizeLimit) = 0;
};

std::shared_ptr<LoopDeviceBackend> systemLoopDevices();

}  // namespace ovl::platform
