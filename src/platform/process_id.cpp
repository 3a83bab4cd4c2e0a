#include "platform/process_id.h"

#include <cerrno>

#include <signal.h>
#include <unistd.h>

namespace ovl::platform {

int currentProcessId() { return static_cast<int>(getpid()); }

int parentProcessId() { return static_cast<int>(getppid()); }

bool isProcessRunning(int processId) {
    if (processId <= 0) return false;
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

}  // namespace ovl::platform
