// A program for the tests of durable writing, each mode in a fresh process:
//
//   durable_write_probe crash <target> <stop> <source>
//       Writes the bytes of <source> to <target> with writeFileAtomically in a traced child and
//       kills the child with SIGKILL at its <stop>-th system-call stop (entry or exit). Prints
//       "killed <pid> <stop> <entry|exit> <syscall>" or, when the write finished first,
//       "completed <pid> <stops>".
//   durable_write_probe collide <target> <taken>
//       Takes the first <taken> temporary names of this process, then writes "collision test\n"
//       to <target>. Prints "ok" or the error's text (exit 2).
//   durable_write_probe append <path> <writer> <count>
//       Appends <count> numbered records through appendFileLocked.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/atomic_file.h"

namespace {

int crash(const std::string& target, long stopAt, const std::string& source) {
    std::ifstream in(source, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        try {
            ovl::core::writeFileAtomically(target, data.data(), data.size(), "crash test");
        } catch (const ovl::ToolError&) {
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 1;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    long stops = 0;
    long lastSyscall = -1;
    int deliver = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
        deliver = 0;
        if (waitpid(child, &status, 0) != child) return 1;
        if (WIFEXITED(status)) {
            std::printf("completed %d %ld\n", child, stops);
            return WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        if (WIFSIGNALED(status)) return 1;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        ++stops;
        __ptrace_syscall_info info{};
        ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info);
        const bool entry = info.op == PTRACE_SYSCALL_INFO_ENTRY;
        if (entry) lastSyscall = static_cast<long>(info.entry.nr);
        if (stops == stopAt) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            std::printf("killed %d %ld %s %ld\n", child, stops, entry ? "entry" : "exit", lastSyscall);
            return 0;
        }
    }
}

int collide(const std::string& target, int taken) {
    const std::string pid = std::to_string(getpid());
    for (int i = 0; i < taken; ++i) {
        std::ofstream(target + ".ostrandvale-tmp." + pid + "." + std::to_string(i)) << "taken";
    }
    try {
        ovl::core::writeStringAtomically(target, "collision test\n", "collision test");
    } catch (const ovl::ToolError& e) {
        std::printf("%s\n", e.what());
        return 2;
    }
    std::printf("ok\n");
    return 0;
}

// Records of varying length, so that some cross the page and pipe-buffer sizes.
int append(const std::string& path, int writer, int count) {
    const char letter = static_cast<char>('a' + writer % 26);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = static_cast<std::size_t>((i * 977 + writer * 131) % 9000);
        std::string record = "writer=" + std::to_string(writer) + " seq=" + std::to_string(i) + " ";
        record.append(length, letter);
        record += '\n';
        ovl::core::appendFileLocked(path, record, "append test");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    try {
        if (args.size() == 5 && args[1] == "crash") return crash(args[2], std::stol(args[3]), args[4]);
        if (args.size() == 4 && args[1] == "collide") return collide(args[2], std::stoi(args[3]));
        if (args.size() == 5 && args[1] == "append") {
            return append(args[2], std::stoi(args[3]), std::stoi(args[4]));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: durable_write_probe crash|collide|append ...\n");
    return 1;
}
