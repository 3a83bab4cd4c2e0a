// A bounded wait for a lock that another process holds. Anyone who may open a folder or file may
// lock it, for as long as they like: a command waits up to a bound, says once that it waits,
// ends the wait on a cancel, and reports a lock held past the bound naming who holds it, never
// passing it over.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/directory_lock_holder.h"

namespace ovl::core {

// The environment variable that overrides every such wait (a whole number of seconds, 0 for no
// wait at all), for tests.
inline constexpr const char* kLockWaitVariable = "OSTRANDVALE_FOLDER_LOCK_WAIT";

// Between two tries: short beside any command's run, long beside a system call.
inline constexpr std::chrono::milliseconds kLockRetryInterval{100};

// The wait: the variable's value when it is set and not empty, else `standard`. A malformed
// value raises ToolError naming the variable.
std::chrono::seconds lockWait(std::chrono::seconds standard);
// The same for a given variable text (nullptr: not set); the pure rule behind it.
std::chrono::seconds lockWaitFor(std::chrono::seconds standard, const char* variable);

// A wait as a message says it: "1 hour", "12 hours", "30 minutes", "1 second", "90 seconds".
std::string waitText(std::chrono::seconds wait);

// Waits while `held()` says the lock is another's, calling `tryAgain()` at short intervals; logs
// `waiting` once when it waits at all. A cancel ends the wait (CancelledError naming `what`).
// True once the lock is free of others, false when the deadline came first.
bool waitWhileHeld(const std::function<bool()>& held, const std::function<void()>& tryAgain,
                   std::chrono::steady_clock::time_point deadline, const std::string& waiting, const std::string& what);

// " (process N)", with ", account A" when asked, for a holder the kernel showed by its opens; for
// one only the lock table names, whose id may have been reused, " (the kernel's lock table names
// process N)", with ", now running as account A" when asked. For none, to an
// account but root, that the holder is a process of another account, which it cannot see; root
// sees every process, and is told nothing.
std::string holderText(const std::optional<platform::DirectoryLockHolder>& holder, bool withAccount);

}  // namespace ovl::core
