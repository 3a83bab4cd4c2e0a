#include "platform/directory_lock_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "platform/process_id.h"
#include "platform/sysfs.h"

namespace ovl::platform {
namespace {

// An fdinfo is a few lines, and one "lock:" line for each lock its open holds.
constexpr std::size_t kMaxFdinfoBytes = 64 * 1024;
// Descriptors looked at between two calls of the caller's poll.
constexpr std::size_t kDescriptorsPerPoll = 4096;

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
std::optional<Number> decimalOf(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<int> numberedEntries(const std::filesystem::path& folder) {
    std::vector<int> numbers;
    for (const std::string& name : listSysfsDirectory(folder)) {
        if (const std::optional<int> number = decimalOf<int>(name)) numbers.push_back(*number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

bool fdinfoShowsFlock(std::string_view fdinfo, std::uint64_t inode, bool exclusive) {
    // "lock:\t1: FLOCK  ADVISORY  WRITE 12816 fe:00:247066 0 EOF": the number before the type is
    // the process that took the lock, which is not read; the file is "major:minor:inode".
    while (!fdinfo.empty()) {
        const std::size_t end = fdinfo.find('\n');
        const std::string_view line = fdinfo.substr(0, end);
        fdinfo = end == std::string_view::npos ? std::string_view() : fdinfo.substr(end + 1);
        if (!line.starts_with("lock:")) continue;
        const std::vector<std::string_view> fields = fieldsOf(line.substr(5));
        if (fields.size() < 6 || fields[1] != "FLOCK") continue;
        if (fields[3] != (exclusive ? "WRITE" : "READ")) continue;
        const std::size_t colon = fields[5].rfind(':');
        if (colon == std::string_view::npos) continue;
        if (decimalOf<std::uint64_t>(fields[5].substr(colon + 1)) == inode) return true;
    }
    return false;
}

namespace {

// The first process but this one, by id, whose open of the file `target` describes holds a flock
// lock in one of the modes asked.
std::optional<DirectoryLockHolder> findHolderOf(const struct stat& target, bool exclusive, bool shared,
                                                const std::function<void()>& poll) {
    const auto inode = static_cast<std::uint64_t>(target.st_ino);
    const int self = currentProcessId();
    std::size_t seen = 0;
    for (const int process : numberedEntries("/proc")) {
        poll();
        if (process == self) continue;
        const std::string base = "/proc/" + std::to_string(process);
        for (const int descriptor : numberedEntries(base + "/fd")) {
            if (++seen % kDescriptorsPerPoll == 0) poll();
            // The fdinfo comes from the kernel's own records of the open; the file itself is
            // looked at only for an open that holds a lock on an inode of that number, whose
            // filesystem has just answered for the target.
            const std::string number = std::to_string(descriptor);
            const std::optional<std::string> fdinfo = readSysfsBytes(base + "/fdinfo/" + number, kMaxFdinfoBytes);
            if (!fdinfo || !((exclusive && fdinfoShowsFlock(*fdinfo, inode, true)) ||
                             (shared && fdinfoShowsFlock(*fdinfo, inode, false)))) {
                continue;
            }
            struct stat open {};
            if (::stat((base + "/fd/" + number).c_str(), &open) != 0) continue;
            if (open.st_dev != target.st_dev || open.st_ino != target.st_ino) continue;
            const std::optional<ProcessUserIds> ids = processUserIds(process);
            if (!ids) continue;
            return DirectoryLockHolder{process, ids->real, ids->effective};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<DirectoryLockHolder> findDirectoryLockHolder(const std::filesystem::path& directory, bool exclusive,
                                                           const std::function<void()>& poll) {
    struct stat folder {};
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    const bool known = ::fstat(fd, &folder) == 0;
    ::close(fd);
    if (!known) return std::nullopt;
    return findHolderOf(folder, exclusive, !exclusive, poll);
}

std::optional<DirectoryLockHolder> findFileLockHolder(int descriptor, const std::function<void()>& poll) {
    struct stat file {};
    if (::fstat(descriptor, &file) != 0) return std::nullopt;
    return findHolderOf(file, true, true, poll);
}

}  // namespace ovl::platform
