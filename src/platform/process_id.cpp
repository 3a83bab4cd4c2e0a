/*
 * Answers questions about processes and accounts from kill, /proc and the account database.
 * Nothing is cached, so each answer describes the moment of the call, and a process id may since
 * have passed to another process.
 */
#include "platform/process_id.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "platform/sysfs.h"

namespace ovl::platform {

int currentProcessId() { return static_cast<int>(getpid()); }

bool isProcessRunning(int processId) {
    // Zero and negative numbers address process groups in kill, not a single process.
    if (processId <= 0) return false;
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but may not be signalled; one that has exited but is not yet reaped still counts.
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

std::optional<ProcessUserIds> processUserIds(int processId) {
    if (processId <= 0) return std::nullopt;
    // A status is a few KiB; its "Uid:" line holds the real, effective, saved and file system ids.
    const std::optional<std::string> status =
        readSysfsBytes("/proc/" + std::to_string(processId) + "/status", 64 * 1024);
    if (!status) return std::nullopt;
    const std::string_view text = *status;
    const std::size_t line = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
    if (line == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(text.find(':', line) + 1);
    // Cut at the line's end, so that a short line fails instead of taking numbers from the next.
    // "Uid:\t1000\t0\t0\t0" gives real 1000 and effective 0.
    rest = rest.substr(0, rest.find('\n'));
    unsigned ids[2] = {};
    for (unsigned& id : ids) {
        // from_chars skips no leading blanks, so they are removed first.
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        if (error != std::errc() || end == rest.data()) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    return ProcessUserIds{ids[0], ids[1]};
}

std::string accountName(unsigned userId) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An unknown id returns 0 with a null result, so both are tested. The name lies in the local
    // buffer and is copied into the returned string.
    if (getpwuid_r(static_cast<uid_t>(userId), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0') {
        return found->pw_name;
    }
    return std::to_string(userId);
}

}  // namespace ovl::platform
