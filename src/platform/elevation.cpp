/*
 * Answers questions about the process's rights and terminal, and starts a program again through
 * sudo. The path findOnPath returns can serve as sudoPath, because runUnderSudo uses execv, which
 * does no PATH search of its own. The parent then blocks until the child ends and turns its wait
 * status into one exit code.
 */
#include "platform/elevation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"

namespace ovl::platform {

bool isProcessElevated() { return geteuid() == 0; }

unsigned effectiveUserId() { return static_cast<unsigned>(geteuid()); }

bool isInteractiveConsole() { return isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1; }

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes list.size() so that a trailing colon still yields its empty last entry:
    // "/bin:" gives "/bin", then ".".
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

int runUnderSudo(const std::string& sudoPath, const std::string& executable,
                 const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{sudoPath, "--", executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    // These pointers refer into argv's strings, so argv must not change from here until execv.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throwLastSystemError("sudo relaunch: fork");
    if (pid == 0) {
        execv(sudoPath.c_str(), raw.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) >= 0) break;
        if (errno != EINTR) throwLastSystemError("sudo relaunch: waitpid");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 3;
}

}  // namespace ovl::platform
