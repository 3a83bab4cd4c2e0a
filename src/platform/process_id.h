// The id of the running process.
#pragma once

namespace ovl::platform {

// The process id, a positive decimal number in names of per-process files.
int currentProcessId();

// Whether a process with this id exists (it may belong to another user).
bool isProcessRunning(int processId);

}  // namespace ovl::platform
