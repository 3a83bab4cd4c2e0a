#include "platform/directory_lock_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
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
// The lock table has a line of some 50 bytes for each lock in the system; a lock past this many
// goes unnamed.
constexpr std::size_t kMaxLockTableBytes = 4 * 1024 * 1024;
// A process's stat is one line of some 50 numbers and its name.
constexpr std::size_t kMaxStatBytes = 4096;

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
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <typename Number>
std::optional<Number> decimalOf(std::string_view text) {
    return numberOf<Number>(text, 10);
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

std::uint64_t ticksSinceBoot() {
    struct timespec now {};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    const auto ticks = static_cast<std::uint64_t>(perSecond > 0 ? perSecond : 100);
    // Whole ticks, cut as the kernel cuts a process's start.
    return static_cast<std::uint64_t>(now.tv_sec) * ticks +
           static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / ticks);
}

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

std::vector<int> lockTableFlockTakers(std::string_view table, unsigned deviceMajor, unsigned deviceMinor,
                                      std::uint64_t inode, bool exclusive, bool shared) {
    // "1: FLOCK  ADVISORY  WRITE 12816 fe:00:247066 0 EOF": the device's major and minor numbers
    // in hexadecimal, the inode in decimal; a request waiting behind it is "1: -> FLOCK ...". A
    // taker of another process id namespace is process 0.
    std::vector<int> takers;
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        const std::vector<std::string_view> fields = fieldsOf(table.substr(0, end));
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        if (fields.size() < 6 || fields[1] != "FLOCK") continue;
        if (!((exclusive && fields[3] == "WRITE") || (shared && fields[3] == "READ"))) continue;
        const std::string_view file = fields[5];
        const std::size_t first = file.find(':');
        const std::size_t last = file.rfind(':');
        if (first == std::string_view::npos || first == last) continue;
        if (numberOf<unsigned>(file.substr(0, first), 16) != deviceMajor ||
            numberOf<unsigned>(file.substr(first + 1, last - first - 1), 16) != deviceMinor ||
            decimalOf<std::uint64_t>(file.substr(last + 1)) != inode) {
            continue;
        }
        const std::optional<int> process = decimalOf<int>(fields[4]);
        if (process && *process > 0) takers.push_back(*process);
    }
    return takers;
}

bool processStartedBy(std::string_view stat, std::uint64_t seenHeld) {
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields are
    // counted from the last ")", after which the third field comes.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    const std::vector<std::string_view> fields = fieldsOf(stat.substr(close + 1));
    constexpr std::size_t kStart = 22 - 3;
    if (fields.size() <= kStart) return false;
    const std::optional<std::uint64_t> start = decimalOf<std::uint64_t>(fields[kStart]);
    // Both are whole ticks: one started in the tick the lock was seen held may hold it.
    return start && *start <= seenHeld;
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

// The first process but this one, by id, that the lock table names as the taker of a flock lock
// in one of the modes asked on a file of the target's numbers, and that can be its holder.
std::optional<DirectoryLockHolder> findTakerOf(const struct stat& target, bool exclusive, bool shared,
                                               std::uint64_t seenHeld, const std::function<void()>& poll) {
    poll();
    const std::optional<std::string> table = readSysfsBytes("/proc/locks", kMaxLockTableBytes);
    if (!table) return std::nullopt;
    std::vector<int> takers = lockTableFlockTakers(*table, major(target.st_dev), minor(target.st_dev),
                                                   static_cast<std::uint64_t>(target.st_ino), exclusive, shared);
    std::sort(takers.begin(), takers.end());
    const int self = currentProcessId();
    for (const int process : takers) {
        poll();
        if (process == self) continue;
        // The account first: a process that had started by then is the one it was read from.
        const std::optional<ProcessUserIds> ids = processUserIds(process);
        if (!ids) continue;
        const std::optional<std::string> stat =
            readSysfsBytes("/proc/" + std::to_string(process) + "/stat", kMaxStatBytes);
        if (!stat || !processStartedBy(*stat, seenHeld)) continue;
        return DirectoryLockHolder{process, ids->real, ids->effective, true};
    }
    return std::nullopt;
}

std::optional<DirectoryLockHolder> findHolderOrTakerOf(const struct stat& target, bool exclusive, bool shared,
                                                       std::uint64_t seenHeld, const std::function<void()>& poll) {
    if (std::optional<DirectoryLockHolder> holder = findHolderOf(target, exclusive, shared, poll)) return holder;
    return findTakerOf(target, exclusive, shared, seenHeld, poll);
}

}  // namespace

std::optional<DirectoryLockHolder> findDirectoryLockHolder(const std::filesystem::path& directory, bool exclusive,
                                                           std::uint64_t seenHeld, const std::function<void()>& poll) {
    struct stat folder {};
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    const bool known = ::fstat(fd, &folder) == 0;
    ::close(fd);
    if (!known) return std::nullopt;
    return findHolderOrTakerOf(folder, exclusive, !exclusive, seenHeld, poll);
}

std::optional<DirectoryLockHolder> findFileLockHolder(int descriptor, std::uint64_t seenHeld,
                                                      const std::function<void()>& poll) {
    struct stat file {};
    if (::fstat(descriptor, &file) != 0) return std::nullopt;
    return findHolderOrTakerOf(file, true, true, seenHeld, poll);
}

}  // namespace ovl::platform
