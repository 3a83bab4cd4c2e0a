// The device calls under drive health queries: opening a disk for queries, SCSI commands
// through SG_IO (ATA PASS-THROUGH reaches SATA disks this way) and NVMe admin commands. The
// kernel enforces each command's timeout and returns only once the command has completed or
// been aborted, so no buffer is still in use when a call returns. Tests replace the backend
// with scripted answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/block_device.h"

namespace ovl::platform {

enum class HealthDeviceAccess {
    read,       // read access, as for any query of the disk
    queryOnly,  // no read or write access: a handle that serves device queries only
};

// What SG_IO reported for one SCSI command.
struct ScsiCommandOutcome {
    int error = 0;                    // errno of the ioctl itself; 0 when the command was issued
    std::uint8_t scsiStatus = 0;      // SAM status: 0 good, 2 check condition, 8 busy, ...
    std::uint8_t hostStatus = 0;      // transport: 0 ok, 3 timed out, ...
    std::uint8_t driverStatus = 0;    // driver byte in the low nibble: 6 timed out, 8 sense valid
    std::uint32_t residual = 0;       // bytes of the data buffer that were not transferred
    std::vector<std::uint8_t> sense;  // sense data as written by the device (at most 64 bytes)
};

struct NvmeAdminCommand {
    std::uint8_t opcode = 0;
    std::uint32_t namespaceId = 0;
    std::uint32_t cdw10 = 0;
    std::uint32_t cdw11 = 0;
    std::uint32_t cdw12 = 0;
    std::uint32_t cdw13 = 0;
    std::uint32_t cdw14 = 0;
    std::uint32_t cdw15 = 0;
};

struct NvmeAdminOutcome {
    int error = 0;             // errno of the ioctl; ECANCELED for a command the driver aborted
    std::uint32_t status = 0;  // NVMe completion status (type in bits 8-10, code in bits 0-7)
};

class DriveHealthBackend {
public:
    virtual ~DriveHealthBackend() = default;

    virtual DeviceOpenResult open(const std::filesystem::path& path, HealthDeviceAccess access) = 0;
    virtual void close(int handle) = 0;

    // Issues a SCSI command whose data, if any, flows from the device into `dataIn`.
    virtual ScsiCommandOutcome scsiCommand(int handle, std::span<const std::uint8_t> cdb,
                                           std::span<std::uint8_t> dataIn, std::uint32_t timeoutMs) = 0;

    // Issues an NVMe admin command whose data, if any, flows from the controller into `dataIn`.
    virtual NvmeAdminOutcome nvmeAdminCommand(int handle, const NvmeAdminCommand& command,
                                              std::span<std::uint8_t> dataIn, std::uint32_t timeoutMs) = 0;
};

// The backend over the running system's devices.
std::shared_ptr<DriveHealthBackend> systemDriveHealthBackend();

}  // namespace ovl::platform
