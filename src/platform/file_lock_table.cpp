#include "platform/file_lock_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_info.h"
#include "platform/path_resolution.h"
#include "platform/sysfs.h"

namespace ovl::platform {
namespace {

// Far more lines than any machine holds locks; a longer table is read as far as this.
constexpr std::size_t kMaxTableBytes = std::size_t{16} << 20;

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t end = line.find_first_of(" \t", at);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > at) fields.push_back(line.substr(at, stop - at));
        at = stop;
    }
    return fields;
}

template <typename Number>
std::optional<Number> numberOf(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "fe:00:247066": the device's major and minor in hex, the inode in decimal.
bool namesFile(std::string_view text, unsigned deviceMajor, unsigned deviceMinor, std::uint64_t inode) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    const auto major = numberOf<unsigned>(text.substr(0, first), 16);
    const auto minor = numberOf<unsigned>(text.substr(first + 1, second - first - 1), 16);
    const auto node = numberOf<std::uint64_t>(text.substr(second + 1), 10);
    return major == deviceMajor && minor == deviceMinor && node == inode;
}

}  // namespace

std::optional<int> flockLockInTable(std::string_view table, unsigned deviceMajor, unsigned deviceMinor,
                                    std::uint64_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 12816 fe:00:247066 0 EOF"; a waiter's line reads "1: -> FLOCK ...",
    // so its second field is no lock type.
    std::optional<int> found;
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        const std::vector<std::string_view> fields = fieldsOf(line);
        if (fields.size() < 6 || fields[1] != "FLOCK") continue;
        if (!namesFile(fields[5], deviceMajor, deviceMinor, inode)) continue;
        const auto holder = numberOf<int>(fields[4], 10);
        if (holder && *holder > 0) return *holder;
        found = 0;
    }
    return found;
}

int flockHolderInTable(std::string_view table, unsigned deviceMajor, unsigned deviceMinor, std::uint64_t inode) {
    return flockLockInTable(table, deviceMajor, deviceMinor, inode).value_or(0);
}

int flockHolderOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    const std::optional<std::string> table = readSysfsBytes("/proc/locks", kMaxTableBytes);
    if (!table) return 0;
    return flockHolderInTable(*table, major(info.st_dev), minor(info.st_dev), info.st_ino);
}

std::optional<int> flockLockOnFolder(int fd, const std::filesystem::path& folder) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    const std::optional<std::string> table = readSysfsBytes("/proc/locks", kMaxTableBytes);
    if (!table) return std::nullopt;
    if (const auto held = flockLockInTable(*table, major(info.st_dev), minor(info.st_dev), info.st_ino)) return held;
    std::error_code error;
    const std::filesystem::path resolved = canonicalPath(folder, error);
    if (error) return std::nullopt;
    const std::vector<MountEntry> mounts = readMountInfo(kOwnMountInfo);
    const MountEntry* mount = mountContaining(mounts, resolved);
    if (mount == nullptr || (mount->major == major(info.st_dev) && mount->minor == minor(info.st_dev))) {
        return std::nullopt;
    }
    return flockLockInTable(*table, mount->major, mount->minor, info.st_ino);
}

}  // namespace ovl::platform
