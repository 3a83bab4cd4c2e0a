/*
 * Bounds how long a command waits for a lock that another process holds, and words the messages
 * about it. The text of an environment variable, when there is one, replaces the caller's standard
 * wait. The wait itself is a polling loop that knows the lock only through two callbacks, one
 * telling whether it is still held and one trying again after each sleep.
 */
#include "core/lock_wait.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/log.h"
#include "platform/elevation.h"
#include "platform/process_id.h"

namespace ovl::core {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::chrono::seconds lockWaitFor(std::chrono::seconds standard, const char* variable) {
    if (variable == nullptr || *variable == '\0') return standard;
    const char* end = variable + std::strlen(variable);
    std::uint32_t seconds = 0;
    const auto [stop, error] = std::from_chars(variable, end, seconds);
    // Parsing stops at the first character that is no digit, so "5s" yields 5 but leaves stop
    // short of end and is refused; a minus sign or a value beyond 32 bits sets error.
    if (error != std::errc() || stop != end) {
        throw ToolError(std::string(kLockWaitVariable) + " must be a whole number of seconds, not \"" + variable +
                        "\"");
    }
    return std::chrono::seconds(seconds);
}

std::chrono::seconds lockWait(std::chrono::seconds standard) {
    return lockWaitFor(standard, std::getenv(kLockWaitVariable));
}

std::string waitText(std::chrono::seconds wait) {
    const auto count = static_cast<std::uint64_t>(wait.count());
    const auto said = [](std::uint64_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    // The largest unit that divides the wait exactly is used: 7200 gives "2 hours", 5400 gives "90
    // minutes". Zero would divide by both, so it is kept out and reads "0 seconds".
    if (count != 0 && count % 3600 == 0) return said(count / 3600, "hour");
    if (count != 0 && count % 60 == 0) return said(count / 60, "minute");
    return said(count, "second");
}

bool waitWhileHeld(const std::function<bool()>& held, const std::function<void()>& tryAgain, Clock::time_point deadline,
                   const std::string& waiting, const std::string& what) {
    bool said = false;
    while (held()) {
        // Tested after held(), so a lock found free counts even past the deadline, and a deadline
        // already over returns without logging a wait.
        if (Clock::now() >= deadline) return false;
        if (!said) {
            logInfo(waiting);
            said = true;
        }
        throwIfCancelled(what);
        // The last sleep is cut to the time left, so one more try follows about when the deadline
        // comes; a negative remainder makes sleep_for return at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(kLockRetryInterval, deadline - Clock::now()));
        throwIfCancelled(what);
        tryAgain();
    }
    return true;
}

std::string holderText(const std::optional<platform::DirectoryLockHolder>& holder, bool withAccount) {
    if (!holder) {
        return platform::isProcessElevated() ? ""
                                             : " (a process of another account, which this one cannot see; root "
                                               "can name it)";
    }
    if (holder->fromLockTable) {
        // Words true whether or not the process the table names is the one that took the lock.
        std::string text = " (the kernel's lock table names process " + std::to_string(holder->processId);
        if (withAccount) text += ", now running as account " + platform::accountName(holder->effectiveUserId);
        return text + ")";
    }
    std::string text = " (process " + std::to_string(holder->processId);
    if (withAccount) text += ", account " + platform::accountName(holder->realUserId);
    return text + ")";
}

}  // namespace ovl::core
