// The id of the running process.
#pragma once

namespace ovl::platform {

// The process id, a positive decimal number in names of per-process files.
int currentProcessId();
// The id of the process that started this one.
int parentProcessId();
// Whether a process of this id runs on this machine now (one of another user's counts).
bool isProcessRunning(int processId);

}  // namespace ovl::platform
