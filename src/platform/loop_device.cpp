#include "platform/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/durable_file.h"

namespace ovl::platform {
namespace {

// Another process may take the free device between the query and the attach; try again.
constexpr int kAttachAttempts = 16;

LoopOutcome failure(const std::string& operation) { return {errno, operation, {}}; }

FileHandle openDevice(const std::string& path, int flags) {
    return FileHandle(::open(path.c_str(), flags | O_CLOEXEC));
}

// The partition number of "loop3p12" for the disk "loop3", or 0 when it is no partition of it.
unsigned partitionNumber(const std::string& disk, const std::string& entry) {
    const std::string prefix = disk + "p";
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return 0;
    unsigned number = 0;
    for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9' || number > 100000) return 0;
        number = number * 10 + static_cast<unsigned>(entry[i] - '0');
    }
    return number;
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

    LoopOutcome detachFile(const std::filesystem::path& path) override {
        struct stat file {};
        if (::stat(path.c_str(), &file) != 0) return failure("stat " + path.string());
        std::error_code error;
        for (std::filesystem::directory_iterator it("/sys/block", error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("loop", 0) != 0) continue;
            const std::string device = "/dev/" + name;
            const FileHandle loop = openDevice(device, O_RDONLY);
            if (!loop.isOpen()) continue;
            loop_info64 info{};
            if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) continue;  // ENXIO: nothing attached
            if (info.lo_device != static_cast<std::uint64_t>(file.st_dev) ||
                info.lo_inode != static_cast<std::uint64_t>(file.st_ino)) {
                continue;
            }
            if (::ioctl(loop.get(), LOOP_CLR_FD, 0) != 0) return {errno, "LOOP_CLR_FD " + device, device};
            return {0, {}, device};
        }
        return {ENXIO, "find the loop device of " + path.string(), {}};
    }
};

}  // namespace

std::shared_ptr<LoopDeviceBackend> systemLoopDevices() { return std::make_shared<SystemLoopDevices>(); }

}  // namespace ovl::platform
