#include "platform/process_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/sysfs.h"

extern char** environ;

namespace ovl::platform {
namespace {

struct ChildFailure {
    int stage;
    int error;
};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool parseId(const char* text, unsigned& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' || value > UINT_MAX - 1) {
        return false;
    }
    out = static_cast<unsigned>(value);
    return true;
}

// Everything the child needs after fork, prepared before it: between fork and exec only
// async-signal-safe calls may run.
struct Prepared {
    std::vector<std::string> argStorage;
    std::vector<char*> argv;
    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    std::vector<gid_t> groups;
};

// What a child needs of the parent's environment: the search path and the locale. Anything else
// (a secret, the parent's runtime or control folders, its display) is not the child's.
bool passedOn(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    return name == "PATH" || name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
}

void prepare(const SpawnRequest& request, Prepared& p) {
    p.argStorage.push_back(request.program.native());
    for (const auto& a : request.arguments) p.argStorage.push_back(a);
    for (auto& a : p.argStorage) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    std::vector<std::string> set = request.environment;
    if (request.runAs != nullptr) {
        set.push_back("HOME=" + request.runAs->home);
        set.push_back("USER=" + request.runAs->name);
        set.push_back("LOGNAME=" + request.runAs->name);
        for (unsigned g : request.runAs->groups) p.groups.push_back(static_cast<gid_t>(g));
    }
    const auto isSet = [&set](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& own : set) {
            if (own.compare(0, name.size(), name) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        if (passedOn(entry) && !isSet(entry)) p.envStorage.push_back(entry);
    }
    p.envStorage.insert(p.envStorage.end(), set.begin(), set.end());
    for (auto& e : p.envStorage) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
}

[[noreturn]] void childFail(int reportFd, SpawnStage stage, int error) {
    const ChildFailure failure{static_cast<int>(stage), error};
    ssize_t ignored = ::write(reportFd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void runChild(const SpawnRequest& request, const Prepared& p, pid_t parent, int nullFd, int outputFd,
                           int errorFd, int reportFd) {
    // A session of its own leaves the parent's controlling terminal behind: the child can neither
    // open /dev/tty nor push input into the terminal of whoever started the program.
    if (::setsid() < 0) childFail(reportFd, SpawnStage::Launch, errno);
    if (::dup2(nullFd, STDIN_FILENO) < 0) childFail(reportFd, SpawnStage::NullDevice, errno);
    if (::dup2(outputFd, STDOUT_FILENO) < 0) childFail(reportFd, SpawnStage::Pipe, errno);
    if (::dup2(request.mergeStderr ? outputFd : errorFd, STDERR_FILENO) < 0) {
        childFail(reportFd, SpawnStage::Pipe, errno);
    }
    // The child starts with a clean signal state; ignored signals would survive exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);

    if (request.runAs != nullptr) {
        const InvokingUser& user = *request.runAs;
        // Root's group stays the effective one of an unattachable child through exec: the kernel
        // then starts the program non-dumpable, and the account's processes, whose group differs,
        // may not attach even before it gives that group up. No new privileges would undo that
        // at exec, so the program sets it itself.
        const gid_t startGroup = request.unattachable ? 0 : static_cast<gid_t>(user.gid);
        if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setgroups(p.groups.size(), p.groups.data()) != 0 ||
            ::setresgid(user.gid, startGroup, startGroup) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0 ||
            (!request.unattachable && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)) {
            childFail(reportFd, SpawnStage::Identity, errno);
        }
    }
    // After the change of identity, which clears the setting; a parent already gone (the child
    // then belongs to another process) ends the start.
    if (request.endsWithParent && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        childFail(reportFd, SpawnStage::Launch, errno);
    }
    if (request.endsWithParent && ::getppid() != parent) childFail(reportFd, SpawnStage::Launch, ESRCH);
    // After the change of identity, so that the child enters the folder with its own rights.
    const char* folder = request.workingDirectory.empty() ? "/" : request.workingDirectory.c_str();
    if (::chdir(folder) != 0) childFail(reportFd, SpawnStage::WorkingDirectory, errno);
    // Descriptors opened elsewhere without close-on-exec must not leak into the child; only
    // those handed to it stay open.
    ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    for (const int fd : request.inheritedDescriptors) {
        if (::fcntl(fd, F_SETFD, 0) != 0) childFail(reportFd, SpawnStage::Launch, errno);
    }
    ::execve(p.argv[0], const_cast<char* const*>(p.argv.data()), const_cast<char* const*>(p.envp.data()));
    childFail(reportFd, SpawnStage::Launch, errno);
}

// The account's identity and groups; root's own ids are refused.
InvokingUserLookup describeAccount(const struct passwd& entry, unsigned uid, unsigned gid, InvokingUser& out) {
    if (uid == 0 || gid == 0) return InvokingUserLookup::Privileged;
    out.uid = uid;
    out.gid = gid;
    out.name = entry.pw_name != nullptr ? entry.pw_name : "";
    out.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
    out.groups.clear();
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(out.name.c_str(), static_cast<gid_t>(gid), groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(out.name.c_str(), static_cast<gid_t>(gid), groups.data(), &count) < 0) count = 0;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] != 0) out.groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    if (out.groups.empty()) out.groups.push_back(gid);
    return InvokingUserLookup::Found;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

}  // namespace

int openDirectoryForChild(const std::filesystem::path& folder, int& descriptor) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    descriptor = fd;
    return 0;
}

bool accountMayEnterFolder(int descriptor, const InvokingUser& user) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return true;
    if (::fgetxattr(descriptor, "system.posix_acl_access", nullptr, 0) >= 0) return true;
    const auto needs = [&status](unsigned shift) {
        const unsigned bits = (S_IROTH | S_IXOTH) << shift;
        return (status.st_mode & bits) == bits;
    };
    if (status.st_uid == user.uid) return needs(6);
    const bool member = status.st_gid == user.gid ||
                        std::find(user.groups.begin(), user.groups.end(), status.st_gid) != user.groups.end();
    return needs(member ? 3 : 0);
}

std::filesystem::path childPathOfDescriptor(int descriptor) {
    return std::filesystem::path("/proc/self/fd") / std::to_string(descriptor);
}

void closeDescriptor(int& descriptor) { closeFd(descriptor); }

InvokingUserLookup findInvokingUser(InvokingUser& out) {
    unsigned uid = 0;
    unsigned gid = 0;
    bool haveGid = false;
    if (parseId(std::getenv("SUDO_UID"), uid)) {
        haveGid = parseId(std::getenv("SUDO_GID"), gid);
    } else if (!parseId(std::getenv("PKEXEC_UID"), uid)) {
        return InvokingUserLookup::None;
    }
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return InvokingUserLookup::None;
    }
    if (!haveGid) gid = static_cast<unsigned>(entry.pw_gid);
    return describeAccount(entry, uid, gid, out);
}

InvokingUserLookup findUnprivilegedUser(InvokingUser& out, const std::string& standIn) {
    // A variable that names no account is not replaced by the stand-in: whoever set it meant
    // someone else. One that names root (root ran sudo) is a root login again.
    if (std::getenv("SUDO_UID") != nullptr || std::getenv("PKEXEC_UID") != nullptr) {
        const InvokingUserLookup invoking = findInvokingUser(out);
        if (invoking != InvokingUserLookup::Privileged) return invoking;
    }
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (standIn.empty() || getpwnam_r(standIn.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return InvokingUserLookup::StandInMissing;
    }
    const InvokingUserLookup lookup =
        describeAccount(entry, static_cast<unsigned>(entry.pw_uid), static_cast<unsigned>(entry.pw_gid), out);
    out.standIn = true;
    return lookup;
}

InvokingUserLookup findAccount(unsigned uid, InvokingUser& out) {
    if (uid == 0) return InvokingUserLookup::Privileged;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const bool known =
        getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    if (known && describeAccount(entry, uid, static_cast<unsigned>(entry.pw_gid), out) == InvokingUserLookup::Found) {
        return InvokingUserLookup::Found;
    }
    out = InvokingUser{};
    out.uid = uid;
    out.gid = kOverflowGroupId;
    out.groups = {kOverflowGroupId};
    out.name = known && entry.pw_name != nullptr ? entry.pw_name : std::to_string(uid);
    out.home = "/";
    return InvokingUserLookup::Found;
}

ChildProcess::~ChildProcess() { reset(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::exchange(other.pidFd_, -1)),
      outputFd_(std::exchange(other.outputFd_, -1)),
      errorFd_(std::exchange(other.errorFd_, -1)),
      exited_(std::exchange(other.exited_, false)),
      exitCode_(std::exchange(other.exitCode_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::exchange(other.pidFd_, -1);
        outputFd_ = std::exchange(other.outputFd_, -1);
        errorFd_ = std::exchange(other.errorFd_, -1);
        exited_ = std::exchange(other.exited_, false);
        exitCode_ = std::exchange(other.exitCode_, -1);
    }
    return *this;
}

void ChildProcess::reset() {
    closeOutput();
    if (pid_ > 0 && !exited_) {
        kill();
        waitForExit(-1);
    }
    closeFd(pidFd_);
    pid_ = -1;
    exited_ = false;
    exitCode_ = -1;
}

ChildProcess::OutputState ChildProcess::waitForOutput(int timeoutMs, Stream& ready) {
    for (;;) {
        struct pollfd entries[2];
        Stream streams[2];
        nfds_t count = 0;
        if (outputFd_ >= 0) {
            entries[count] = {outputFd_, POLLIN, 0};
            streams[count++] = Stream::Output;
        }
        if (errorFd_ >= 0) {
            entries[count] = {errorFd_, POLLIN, 0};
            streams[count++] = Stream::Error;
        }
        if (count == 0) return OutputState::Closed;
        const int got = ::poll(entries, count, timeoutMs);
        if (got < 0) return errno == EINTR ? OutputState::Interrupted : OutputState::Closed;
        if (got == 0) return OutputState::Timeout;
        for (nfds_t i = 0; i < count; ++i) {
            if ((entries[i].revents & POLLIN) != 0) {
                ready = streams[i];
                return OutputState::Data;
            }
        }
        // Only hang-ups: those pipes are done; the other may still carry something.
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents != 0) closeFd(streams[i] == Stream::Output ? outputFd_ : errorFd_);
        }
    }
}

long ChildProcess::readOutput(Stream from, void* buffer, std::size_t size) {
    int& fd = from == Stream::Output ? outputFd_ : errorFd_;
    if (fd < 0) return -1;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n == 0) closeFd(fd);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
}

void ChildProcess::closeOutput() {
    closeFd(outputFd_);
    closeFd(errorFd_);
}

bool ChildProcess::isStopped() const {
    if (pid_ <= 0 || exited_) return false;
    // The child is not reaped yet, so its number names no other process.
    const std::optional<std::string> stat = readSysfsBytes("/proc/" + std::to_string(pid_) + "/stat", 4096);
    if (!stat) return false;
    // The state follows the name in parentheses, which may itself hold ") ".
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    const char state = (*stat)[close + 2];
    return state == 'T' || state == 't';
}

bool ChildProcess::waitForExit(int timeoutMs) {
    if (exited_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (timeoutMs < 0) {
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) return false;
        }
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) return false;
            const int left = remainingMs(deadline);
            if (left == 0) return false;
            if (pidFd_ >= 0) {
                struct pollfd entry {
                    pidFd_, POLLIN, 0
                };
                if (::poll(&entry, 1, left) < 0 && errno == EINTR) {
                    // A signal (a cancel, say) ends the wait early so that the caller looks.
                    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
                    return false;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
            }
        }
    }
    exited_ = true;
    if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exitCode_ = 128 + WTERMSIG(status);
    } else {
        exitCode_ = 128;
    }
    return true;
}

void ChildProcess::terminate() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
}

void ChildProcess::resume() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGCONT);
}

int spawnProcess(const SpawnRequest& request, ChildProcess& child, SpawnStage& failed) {
    child.reset();
    failed = SpawnStage::None;
    Prepared prepared;
    prepare(request, prepared);

    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    int report[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int* fd : {&output[0], &output[1], &error[0], &error[1], &report[0], &report[1]}) closeFd(*fd);
    };
    if (::pipe2(output, O_CLOEXEC) != 0 || (!request.mergeStderr && ::pipe2(error, O_CLOEXEC) != 0)) {
        const int code = errno;
        closeAll();
        failed = SpawnStage::Pipe;
        return code;
    }
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0) {
        const int code = errno;
        closeAll();
        failed = SpawnStage::NullDevice;
        return code;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int code = errno;
        closeAll();
        closeFd(nullFd);
        failed = SpawnStage::Pipe;
        return code;
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) runChild(request, prepared, parent, nullFd, output[1], error[1], report[1]);
    const int forkError = errno;
    closeFd(output[1]);
    closeFd(error[1]);
    closeFd(nullFd);
    closeFd(report[1]);
    if (pid < 0) {
        closeAll();
        failed = SpawnStage::Launch;
        return forkError;
    }

    child.pid_ = pid;
    child.outputFd_ = std::exchange(output[0], -1);
    child.errorFd_ = std::exchange(error[0], -1);
    child.pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    // The report pipe closes on a successful exec; anything read from it is the child's failure.
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    closeFd(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        child.waitForExit(-1);
        child.reset();
        failed = static_cast<SpawnStage>(failure.stage);
        return failure.error != 0 ? failure.error : EIO;
    }
    return 0;
}

int finishUnattachableStart() {
    // Only a process whose effective group differs from its real one, and which is not root,
    // was started so: root and an ordinary start keep their groups.
    const gid_t real = ::getgid();
    if (::getuid() == 0 || ::geteuid() != ::getuid() || ::getegid() == real) return 0;
    // Giving up the group makes the kernel set the dumpable flag anew, from the system's
    // setting for changed credentials; it is cleared once more after.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setresgid(real, real, real) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace ovl::platform
