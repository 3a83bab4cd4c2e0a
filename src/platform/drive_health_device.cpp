/*
 * Carries SCSI and NVMe admin commands to a disk through ioctls and turns the kernel's answers
 * into plain outcome structs. A caller opens a path, passes the resulting handle to the command
 * methods and gives it back to close. Failures are returned as errno values in the outcome, apart
 * from the status that the device itself reports. The command methods keep no state between calls.
 */
#include "platform/drive_health_device.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ovl::platform {
namespace {

// Linux's access mode 3: permission for reading and writing is checked, but the descriptor
// can neither read nor write; drivers serve their ioctls on it.
constexpr int ioctlOnlyAccess = 3;
constexpr std::size_t senseCapacity = 64;

class SystemDriveHealthBackend final : public DriveHealthBackend {
public:
    DeviceOpenResult open(const std::filesystem::path& path, HealthDeviceAccess access) override {
        if (access == HealthDeviceAccess::read) return devices_->open(path, DeviceOpenMode::query);
        for (;;) {
            const int fd = ::open(path.c_str(), ioctlOnlyAccess | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) return {fd, 0};
            if (errno == EINTR) continue;
            return {-1, errno};
        }
    }

    // Handles from both branches of open end here, since each is a plain file descriptor.
    void close(int handle) override { devices_->close(handle); }

    ScsiCommandOutcome scsiCommand(int handle, std::span<const std::uint8_t> cdb, std::span<std::uint8_t> dataIn,
                                   std::uint32_t timeoutMs) override {
        ScsiCommandOutcome outcome;
        // The header's cmd_len is one byte, so a block of 256 bytes would be announced as length
        // 0.
        if (cdb.empty() || cdb.size() > 255) {
            outcome.error = EINVAL;
            return outcome;
        }
        // The header takes a pointer to non-const bytes, so the read-only command block is copied
        // first.
        std::vector<std::uint8_t> command(cdb.begin(), cdb.end());
        std::uint8_t sense[senseCapacity] = {};
        sg_io_hdr_t header{};
        header.interface_id = 'S';
        header.dxfer_direction = dataIn.empty() ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
        header.cmd_len = static_cast<unsigned char>(command.size());
        header.cmdp = command.data();
        header.dxferp = dataIn.empty() ? nullptr : dataIn.data();
        header.dxfer_len = static_cast<unsigned int>(dataIn.size());
        header.mx_sb_len = static_cast<unsigned char>(sizeof sense);
        header.sbp = sense;
        // A timeout of 0 would make the kernel apply its own default, so 0 is raised to 1 ms.
        header.timeout = std::max<std::uint32_t>(timeoutMs, 1);
        // Success here only means the command was issued; a check condition still arrives through
        // the status and sense fields below.
        if (::ioctl(handle, SG_IO, &header) != 0) {
            outcome.error = errno;
            return outcome;
        }
        outcome.scsiStatus = header.status;
        outcome.hostStatus = static_cast<std::uint8_t>(header.host_status);
        outcome.driverStatus = static_cast<std::uint8_t>(header.driver_status);
        // With a 512-byte buffer of which the device filled 36, resid is 476; a negative value is
        // reported as 0.
        outcome.residual = header.resid > 0 ? static_cast<std::uint32_t>(header.resid) : 0;
        const std::size_t senseLength = std::min<std::size_t>(header.sb_len_wr, sizeof sense);
        outcome.sense.assign(sense, sense + senseLength);
        return outcome;
    }

    NvmeAdminOutcome nvmeAdminCommand(int handle, const NvmeAdminCommand& command, std::span<std::uint8_t> dataIn,
                                      std::uint32_t timeoutMs) override {
        nvme_admin_cmd request{};
        request.opcode = command.opcode;
        request.nsid = command.namespaceId;
        request.addr = reinterpret_cast<std::uintptr_t>(dataIn.data());
        request.data_len = static_cast<std::uint32_t>(dataIn.size());
        request.cdw10 = command.cdw10;
        request.cdw11 = command.cdw11;
        request.cdw12 = command.cdw12;
        request.cdw13 = command.cdw13;
        request.cdw14 = command.cdw14;
        request.cdw15 = command.cdw15;
        request.timeout_ms = std::max<std::uint32_t>(timeoutMs, 1);
        NvmeAdminOutcome outcome;
        // The result has three cases: negative is a failed call with errno set, 0 is success, and
        // a positive value is the completion status from the controller, which leaves error at 0.
        const int result = ::ioctl(handle, NVME_IOCTL_ADMIN_CMD, &request);
        if (result < 0) {
            // The driver waits for admin commands without regard to signals; EINTR here means
            // it aborted the command (after its timeout or a controller reset).
            outcome.error = errno == EINTR ? ECANCELED : errno;
        } else {
            outcome.status = static_cast<std::uint32_t>(result);
        }
        return outcome;
    }

private:
    std::shared_ptr<BlockDeviceBackend> devices_ = systemBlockDeviceBackend();
};

}  // namespace

std::shared_ptr<DriveHealthBackend> systemDriveHealthBackend() { return std::make_shared<SystemDriveHealthBackend>(); }

}  // namespace ovl::platform
