#include "platform/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/durable_file.h"
#include "platform/mount_info.h"

namespace ovl::platform {
namespace {

// Another process may take the free device between the query and the attach; try again.
constexpr int kAttachAttempts = 16;
// How long a detach waits for openers that only probe the device to close it (2 s).
constexpr int kDetachWaitSteps = 40;
constexpr useconds_t kDetachWaitStepMicroseconds = 50000;

LoopOutcome failure(const std::string& operation) { return {errno, operation, {}}; }

FileHandle openDevice(const std::string& path, int flags) {
    return FileHandle(::open(path.c_str(), flags | O_CLOEXEC));
}

// The decimal number that makes up the rest of `entry` after `prefix` ("loop" and "loop12" give
// 12), or nothing when the entry is not the prefix and a number.
std::optional<unsigned> numberAfter(const std::string& prefix, const std::string& entry) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned number = 0;
    for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9' || number > 100000) return std::nullopt;
        number = number * 10 + static_cast<unsigned>(entry[i] - '0');
    }
    return number;
}

// The partition number of "loop3p12" for the disk "loop3", or 0 when it is no partition of it.
unsigned partitionNumber(const std::string& disk, const std::string& entry) {
    return numberAfter(disk + "p", entry).value_or(0);
}

// The loop devices ("/dev/loop0", ...) in the order of their numbers, so that every listing of
// them reads the same from one run to the next.
std::vector<std::string> loopDevicesInOrder() {
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/sys/block", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::optional<unsigned> number = numberAfter("loop", name);
        if (number) found.emplace_back(*number, "/dev/" + name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> devices;
    for (auto& [number, device] : found) devices.push_back(std::move(device));
    return devices;
}

class SystemLoopDevices final : public LoopDeviceBackend {
public:
    LoopOutcome attachReadOnly(int fileDescriptor, std::uint64_t sizeLimit, const std::string& fileName) override {
        const FileHandle control = openDevice("/dev/loop-control", O_RDWR);
        if (!control.isOpen()) return failure("open /dev/loop-control");
        for (int attempt = 0;; ++attempt) {
            const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
            if (number < 0) return failure("LOOP_CTL_GET_FREE");
            const std::string device = "/dev/loop" + std::to_string(number);
            const FileHandle loop = openDevice(device, O_RDONLY);
            if (!loop.isOpen()) return failure("open " + device);
            loop_config config{};
            config.fd = static_cast<std::uint32_t>(fileDescriptor);
            config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_PARTSCAN;
            config.info.lo_sizelimit = sizeLimit;
            const std::size_t nameLength = std::min(fileName.size(), sizeof config.info.lo_file_name - 1);
            std::memcpy(config.info.lo_file_name, fileName.data(), nameLength);
            if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return {0, {}, device};
            if (errno != EBUSY || attempt + 1 >= kAttachAttempts) return failure("LOOP_CONFIGURE " + device);
        }
    }

    std::vector<std::string> partitions(const std::string& device) override {
        const std::string disk = std::filesystem::path(device).filename().string();
        std::vector<std::pair<unsigned, std::string>> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/sys/block/" + disk, error), end; !error && it != end;
             it.increment(error)) {
            const std::string entry = it->path().filename().string();
            const unsigned number = partitionNumber(disk, entry);
            if (number != 0) found.emplace_back(number, "/dev/" + entry);
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> paths;
        for (auto& [number, path] : found) paths.push_back(std::move(path));
        return paths;
    }

    LoopOutcome detachFile(const std::filesystem::path& path, std::uint64_t sizeLimit) override {
        struct stat file {};
        if (::stat(path.c_str(), &file) != 0) return failure("stat " + path.string());
        LoopOutcome none{ENXIO, "find the loop device of " + path.string(), {}};
        std::string own;
        for (const std::string& device : loopDevicesInOrder()) {
            FileHandle loop = openDevice(device, O_RDONLY);
            if (!loop.isOpen()) continue;
            loop_info64 info{};
            if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) continue;  // ENXIO: nothing attached
            loop.close();  // an opener of its own would keep the device from detaching
            if (!readsFile(info, file)) continue;
            if (own.empty() && isOwnAttachment(info, sizeLimit)) {
                own = device;
            } else {
                none.leftAlone.push_back(device);
            }
        }
        if (own.empty()) return none;
        LoopOutcome outcome = detachIdle(own, file, sizeLimit);
        outcome.leftAlone = std::move(none.leftAlone);
        return outcome;
    }

private:
    static bool readsFile(const loop_info64& info, const struct stat& file) {
        return info.lo_device == static_cast<std::uint64_t>(file.st_dev) &&
               info.lo_inode == static_cast<std::uint64_t>(file.st_ino);
    }

    // As attachReadOnly made it; another program's attachment of the same file (another offset,
    // size or mode) is not the program's to end.
    static bool isOwnAttachment(const loop_info64& info, std::uint64_t sizeLimit) {
        return sizeLimit != 0 && info.lo_offset == 0 && info.lo_sizelimit == sizeLimit &&
               (info.lo_flags & LO_FLAGS_READ_ONLY) != 0;
    }

    static bool isAttached(const std::string& device) {
        std::error_code error;
        const std::string name = std::filesystem::path(device).filename().string();
        return std::filesystem::exists("/sys/block/" + name + "/loop/backing_file", error);
    }

    // The mount point of a mount served by the device or one of its partitions, or an empty
    // text. A filesystem in user space (ntfs-3g, ...) opens its device without claiming it and
    // names it only as the mount's source, so sources are compared by the device they lead to.
    std::string mountPointUsing(const std::string& device) {
        std::vector<dev_t> devices;
        std::vector<std::string> paths = partitions(device);
        paths.push_back(device);
        for (const std::string& path : paths) {
            struct stat node {};
            if (::stat(path.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) devices.push_back(node.st_rdev);
        }
        const auto ours = [&devices](dev_t number) {
            return std::find(devices.begin(), devices.end(), number) != devices.end();
        };
        for (const MountEntry& entry : readMountInfo("/proc/self/mountinfo")) {
            if (entry.major != 0 && ours(makedev(entry.major, entry.minor))) return entry.mountPoint;
            struct stat source {};
            if (!entry.source.empty() && entry.source.front() == '/' && ::stat(entry.source.c_str(), &source) == 0 &&
                S_ISBLK(source.st_mode) && ours(source.st_rdev)) {
                return entry.mountPoint;
            }
        }
        return {};
    }

    // The kernel ends a device still open elsewhere only at its last close (it sets autoclear),
    // which would pull it from under whoever reads it: a device in use is refused instead.
    LoopOutcome detachIdle(const std::string& device, const struct stat& file, std::uint64_t sizeLimit) {
        const auto busy = [&device](std::string usedBy) {
            LoopOutcome outcome{EBUSY, "detach " + device, device};
            outcome.usedBy = std::move(usedBy);
            return outcome;
        };
        const std::string mountPoint = mountPointUsing(device);
        if (!mountPoint.empty()) return busy("mounted at " + mountPoint);
        // The exclusive open fails while a filesystem, device mapper or another exclusive opener
        // holds the disk or a partition, and keeps new ones out until the detach.
        FileHandle loop = openDevice(device, O_RDONLY | O_EXCL);
        if (!loop.isOpen()) {
            if (errno == EBUSY) return busy("held by a filesystem or another program");
            return {errno, "open " + device, device};
        }
        loop_info64 info{};
        if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0 || !readsFile(info, file) ||
            !isOwnAttachment(info, sizeLimit)) {
            return {ENXIO, "find the loop device of " + device, {}};  // detached or replaced meanwhile
        }
        const bool autoclear = (info.lo_flags & LO_FLAGS_AUTOCLEAR) != 0;
        if (::ioctl(loop.get(), LOOP_CLR_FD, 0) != 0) return {errno, "LOOP_CLR_FD " + device, device};
        loop.close();
        // A device probe (udev, blkid) closes within moments; a reader that keeps it open does not.
        for (int wait = 0; wait < kDetachWaitSteps; ++wait) {
            if (!isAttached(device)) return {0, {}, device};
            ::usleep(kDetachWaitStepMicroseconds);
        }
        if (!autoclear) {
            const FileHandle again = openDevice(device, O_RDONLY);
            loop_info64 now{};
            // Gone meanwhile, or already serving another file: the attachment ended.
            if (!again.isOpen() || ::ioctl(again.get(), LOOP_GET_STATUS64, &now) != 0 || !readsFile(now, file)) {
                return {0, {}, device};
            }
            now.lo_flags &= ~static_cast<std::uint32_t>(LO_FLAGS_AUTOCLEAR);
            if (::ioctl(again.get(), LOOP_SET_STATUS64, &now) != 0) {
                return {errno, "LOOP_SET_STATUS64 " + device + " (the device will detach when it is closed)", device};
            }
        }
        return busy("open in another program");
    }
};

}  // namespace

std::shared_ptr<LoopDeviceBackend> systemLoopDevices() { return std::make_shared<SystemLoopDevices>(); }

}  // namespace ovl::platform
