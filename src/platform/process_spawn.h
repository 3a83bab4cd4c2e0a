// Child processes: started with fork and exec (never through a shell) in a session of their own
// with no controlling terminal, standard input from the null device, standard output and error
// on pipes the parent reads, only the environment they need and only the descriptors they are
// handed; optionally as another account; always reaped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ovl::platform {

// The account an elevated parent runs an unelevated child as.
struct InvokingUser {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;
    std::string name;
    std::string home;
    bool standIn = false;  // no user called sudo or pkexec: a service account stands in
};

enum class InvokingUserLookup {
    Found,
    None,            // no SUDO_UID or PKEXEC_UID naming a known account
    Privileged,      // the variables name root
    StandInMissing,  // findUnprivilegedUser: the stand-in account does not exist
};

// SUDO_UID and SUDO_GID, else PKEXEC_UID with its primary group; the supplementary groups and
// home folder come from the account database.
InvokingUserLookup findInvokingUser(InvokingUser& out);

// The account an elevated parent drops to: the invoking user as above; when root was reached
// without sudo or pkexec (a root login, su -, a service, or root running sudo), the account
// named `standIn` (marked as a stand-in). None when the variables name no account,
// StandInMissing when the stand-in does not exist; Privileged when it is root.
InvokingUserLookup findUnprivilegedUser(InvokingUser& out, const std::string& standIn);

// The account with this user id, as an elevated parent runs a child in its name: its primary
// and supplementary groups and home folder from the account database. An id the database does
// not know (an archive made on another system), or an account whose primary group is root's,
// gets the overflow group alone (kOverflowGroupId) and the home "/". Privileged for root.
InvokingUserLookup findAccount(unsigned uid, InvokingUser& out);
inline constexpr unsigned kOverflowGroupId = 65534;

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program itself
    // The folder the child starts in: the root folder unless it is handed one. Never the
    // parent's, from which a child with fewer rights could open by relative name what its
    // account cannot reach.
    std::filesystem::path workingDirectory = "/";
    bool mergeStderr = false;             // standard error into standard output's pipe, else a pipe of its own
    const InvokingUser* runAs = nullptr;  // drop to this user (setgroups, setresgid, setresuid,
                                          // no new privileges; HOME, USER and LOGNAME set)
    // With runAs: the program is this program's own, which calls finishUnattachableStart first.
    // It is executed with root's group as its effective group, so that the kernel starts it
    // non-dumpable and no process of its account may attach to it or read its memory at any
    // moment; finishUnattachableStart then gives that group up.
    bool unattachable = false;
    std::vector<int> inheritedDescriptors;  // kept open, at the same numbers, in the child
    // The child's environment is PATH and the locale's variables (LANG, LANGUAGE, LC_*) taken
    // from the parent, HOME, USER and LOGNAME with runAs, and these "NAME=value" entries, each
    // over one of that name. Nothing else of the parent's reaches it.
    std::vector<std::string> environment;
    // The child is killed (SIGKILL) when the thread that started it ends, as when the program is
    // killed: a program that writes into a folder must not go on writing there while the next
    // run settles what the killed one left. Only for a child started and waited for on one thread.
    bool endsWithParent = false;
};

// Opens a folder for reading, as a descriptor that a child can be handed (close-on-exec until
// it is named in inheritedDescriptors). Returns 0 or the errno.
int openDirectoryForChild(const std::filesystem::path& folder, int& descriptor);
// Whether the account may list and enter the open folder, judged by its owner, group and mode
// bits as the kernel would; a folder with an access list is left to the account's own attempt
// (true).
bool accountMayEnterFolder(int descriptor, const InvokingUser& user);
// The path by which a child reaches a descriptor it inherited: "/proc/self/fd/N".
std::filesystem::path childPathOfDescriptor(int descriptor);
// Closes the descriptor when it is open and sets it to -1.
void closeDescriptor(int& descriptor);

// The step that failed when a child could not be started.
enum class SpawnStage { None, Pipe, NullDevice, Identity, WorkingDirectory, Launch };

class ChildProcess {
public:
    enum class OutputState { Data, Closed, Timeout, Interrupted };
    // The pipe that carries the child's standard output (and merged standard error), and the
    // one that carries its standard error when it is not merged.
    enum class Stream { Output, Error };

    ChildProcess() = default;
    // A child still running is killed and reaped; every descriptor is closed.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }

    // Waits up to timeoutMs for output on either pipe: Data when bytes can be read from `ready`,
    // Closed when every writer has closed both pipes, Interrupted when a signal arrived.
    OutputState waitForOutput(int timeoutMs, Stream& ready);
    // Reads what is there, at most `size` bytes: the count, 0 at the end (the pipe is then
    // closed here), -1 on an error.
    long readOutput(Stream from, void* buffer, std::size_t size);
    void closeOutput();  // both pipes

    // Whether the child is stopped (by a signal or a debugger) and not yet continued.
    bool isStopped() const;

    // True once the child has ended (it is then reaped). A negative timeout waits without
    // limit; a signal may end a limited wait early.
    bool waitForExit(int timeoutMs);
    bool hasExited() const { return exited_; }
    // The exit status, or 128 + the signal number when a signal ended it.
    int exitCode() const { return exitCode_; }

    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    void resume();     // SIGCONT, so that a stopped child can act on SIGTERM

private:
    friend int spawnProcess(const SpawnRequest&, ChildProcess&, SpawnStage&);
    void reset();

    int pid_ = -1;
    int pidFd_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

// Starts the child. Returns 0, or the errno with `failed` naming the step.
int spawnProcess(const SpawnRequest& request, ChildProcess& child, SpawnStage& failed);

// The first step of this program in every process: a child started with `unattachable` gives up
// the group it was executed with for its real group, sets no new privileges and stays
// non-dumpable; any other process is left as it is. Returns 0 or the errno of the failed step.
int finishUnattachableStart();

}  // namespace ovl::platform
