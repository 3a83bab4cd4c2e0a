// The id of the running process.
#pragma once

#include <optional>
#include <string>

namespace ovl::platform {

// The process id, a positive decimal number in names of per-process files.
int currentProcessId();
// Whether a process of this id runs on this machine now (one of another user's counts).
bool isProcessRunning(int processId);
// The real user id of the process of this id (the account that started it) and the effective
// one it runs as (root for a set-user-ID program of root's), from the "Uid:" line of its status
// in /proc; nullopt when it is gone, hidden from this one or the line cannot be read.
struct ProcessUserIds {
    unsigned real = 0;
    unsigned effective = 0;
};
std::optional<ProcessUserIds> processUserIds(int processId);
// The name the account database gives the user id; the id in decimal when it gives none.
std::string accountName(unsigned userId);

}  // namespace ovl::platform
