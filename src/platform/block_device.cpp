#include "platform/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/sysfs.h"
#include "platform/thread_interrupt.h"

namespace ovl::platform {
namespace {

// One pread call moves at most this much on Linux; longer requests are split.
constexpr std::uint64_t maxTransferPerCall = 0x7ffff000;

class SystemBlockDeviceBackend final : public BlockDeviceBackend {
public:
    explicit SystemBlockDeviceBackend(std::filesystem::path sysRoot) : sysRoot_(std::move(sysRoot)) {}

    DeviceOpenResult open(const std::filesystem::path& path, DeviceOpenMode mode) override {
        const int flags = mode == DeviceOpenMode::directRead ? (O_RDONLY | O_DIRECT | O_CLOEXEC)
                                                             : (O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        for (;;) {
            const int fd = ::open(path.c_str(), flags);
            if (fd >= 0) return {fd, 0};
            if (errno == EINTR && !currentThreadInterrupted()) continue;
            return {-1, errno};
        }
    }

    void close(int handle) override {
        if (handle >= 0) ::close(handle);
    }

    DeviceReadOutcome readAt(int handle, void* buffer, std::uint64_t length, std::uint64_t offset) override {
        DeviceReadOutcome outcome;
        auto* bytes = static_cast<unsigned char*>(buffer);
        while (outcome.transferred < length) {
            const std::uint64_t want = std::min(length - outcome.transferred, maxTransferPerCall);
            const ssize_t got =
                ::pread(handle, bytes + outcome.transferred, want, static_cast<off_t>(offset + outcome.transferred));
            if (got < 0) {
                if (errno == EINTR && !currentThreadInterrupted()) continue;
                outcome.error = errno;
                break;
            }
            if (got == 0) break;  // end of the device
            outcome.transferred += static_cast<std::uint64_t>(got);
        }
        // Bytes that did arrive are delivered; the failure shows up again at the next offset.
        if (outcome.error != 0 && outcome.transferred > 0) outcome.error = 0;
        if (outcome.error != 0 && !isDeviceGoneError(outcome.error) && deviceVanished(handle)) {
            outcome.error = ENODEV;
        }
        return outcome;
    }

    std::optional<std::uint64_t> sizeInBytes(int handle) override {
        std::uint64_t size = 0;
        if (::ioctl(handle, BLKGETSIZE64, &size) != 0) return std::nullopt;
        return size;
    }

    std::optional<std::uint32_t> logicalSectorSize(int handle) override {
        int size = 0;
        if (::ioctl(handle, BLKSSZGET, &size) != 0 || size <= 0) return std::nullopt;
        return static_cast<std::uint32_t>(size);
    }

private:
    // A failed read of a device that has left sysfs, or whose SCSI device the kernel has taken
    // offline, means the drive is gone: reading on would only zero-fill the rest of the disk.
    bool deviceVanished(int handle) const {
        struct stat st {};
        if (::fstat(handle, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
        const auto node =
            sysRoot_ / "dev" / "block" / (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
        std::error_code ec;
        if (!std::filesystem::is_directory(sysRoot_ / "dev" / "block", ec)) return false;
        if (!std::filesystem::exists(node, ec)) return !ec;
        const auto state = readSysfsAttribute(node / "device" / "state");
        return state && (*state == "offline" || *state == "transport-offline");
    }

    std::filesystem::path sysRoot_;
};

}  // namespace

std::shared_ptr<BlockDeviceBackend> systemBlockDeviceBackend(const std::filesystem::path& sysRoot) {
    return std::make_shared<SystemBlockDeviceBackend>(sysRoot);
}

}  // namespace ovl::platform
