// The one place the program starts other processes: copies of itself that must run without
// root, and a user-supplied recovery engine. The arguments reach the child as they are (no
// shell, no quoting). Every child runs in a session of its own with no controlling terminal,
// standard input from the null device, standard output and error on pipes read here, only PATH,
// the locale and what `environment` gives it, and only the descriptors it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovl::core {

// The variable that tells a worker of the program's own, started with fewer rights, the account
// it works for (its parent's), as a number: what that account's command takes at its word, the
// worker takes at its word too, and no more (archive/archive_owners.h).
inline constexpr const char* kCallingAccountVariable = "OSTRANDVALE_CALLING_ACCOUNT";

struct ProcessOptions {
    // The folder the child starts in; empty: the root folder. Never the parent's: a child with
    // fewer rights could open from there, by relative name, what its account cannot reach, so a
    // path handed to a child is absolute or a handed folder's (ChildFolder).
    std::filesystem::path workingDirectory;
    // Standard output is delivered (onOutput, or the result's output); with mergeStderr standard
    // error too. Uncaptured standard output is written to the parent's; unmerged standard error
    // is written line by line to the parent's standard error.
    bool captureOutput = false;
    bool mergeStderr = false;
    // When the parent runs as root, run the child as the user who called sudo (SUDO_UID and
    // SUDO_GID, else PKEXEC_UID), or, when root was reached without them, as the stand-in
    // account (see setStandInAccount); refused when there is no such user.
    bool dropElevation = false;
    // When the parent runs as root, run the child as the account with this user id instead (its
    // groups from the account database; root's own id keeps root), whatever dropElevation says.
    std::optional<unsigned> runAsUserId;
    // The program is this program's own: a child that drops root's rights is then started so
    // that no process of its account can attach to it, from its first instruction on, and is
    // told the account it works for (kCallingAccountVariable); in a sanitizer build it gets the
    // sanitizers' settings (childEnvironment).
    bool ownProgram = false;
    // Descriptors the child keeps open at the same numbers, and "NAME=value" entries set in its
    // environment (see ChildFolder).
    std::vector<int> inheritedDescriptors;
    std::vector<std::string> environment;
    // Receives each captured piece (at most 4096 bytes); when empty, pieces are collected into
    // the result's output.
    std::function<void(const char*, std::size_t)> onOutput;
    std::uint64_t outputLimit = UINT64_MAX;  // captured bytes accepted in total
    // Watch for the user's cancel while reading and waiting, and stop the child on one.
    bool cancellable = false;
    std::uint32_t pollIntervalMs = 200;  // one wait between checks
    // How long a child being stopped gets to end before SIGKILL, and how long a child may stay
    // stopped (by a signal or a debugger) before it is ended.
    std::uint32_t killWaitMs = 5000;
    // Asked about once per pollIntervalMs while the child runs: once it answers true, the child
    // is ended as on a cancel (SIGTERM, SIGKILL after killWaitMs) and its exit status returned.
    // Lets a caller end a child that what it watches (a file swapped under it) would hold.
    std::function<bool()> endWhen;
    // The child is killed when the calling thread ends, the program killed with it included
    // (platform::SpawnRequest::endsWithParent): for a child that writes into a folder the next
    // run of the command settles.
    bool endsWithCaller = false;
};

struct ProcessResult {
    // The child's exit status (128 + the signal when a signal ended it); -1 until it is read.
    std::int32_t exitCode = -1;
    std::string output;  // the captured output when no onOutput is given
};

// The account an elevated run without SUDO_UID or PKEXEC_UID drops its children to: "nobody"
// unless the settings name another (an empty `account` keeps the one so far). `settingsFile`
// is the file where the user names it, for the refusal when the account does not exist.
void setStandInAccount(std::string account, std::filesystem::path settingsFile);

// A folder a child must read. A child that drops root's rights may not be let through the
// folders above it (root's home, a tree made under umask 077): it is handed the folder open and
// reaches it as /proc/self/fd/N, whatever the folders above allow, and its log lines show the
// folder as it is named here (handed_folder_names.h). Any other child gets the folder's absolute
// path, since no child starts in the caller's folder. The folder must stay open (this object
// alive) until the child has ended.
class ChildFolder {
public:
    // Opens the folder when `options` make the child drop root's rights and adds it to their
    // inherited descriptors. Throws the system error when it cannot be opened, what
    // runChildProcess would throw when the child's account is not available, and ToolError "the
    // account <name>, which runs the steps that must not run as root, cannot read <folder>: the
    // folder must allow it to list and enter it" when its mode keeps that account out.
    ChildFolder(const std::filesystem::path& folder, ProcessOptions& options);
    ~ChildFolder();
    ChildFolder(const ChildFolder&) = delete;
    ChildFolder& operator=(const ChildFolder&) = delete;

    // The folder as the child names it.
    const std::filesystem::path& path() const { return path_; }

private:
    int descriptor_ = -1;
    std::filesystem::path path_;
};

// Runs the program to its end and returns its exit code. Throws ToolError when it cannot be
// started, when its output passes the limit ("child output exceeds its limit"), and
// CancelledError on a cancel; an exception from onOutput travels on. In every case the child has
// ended and been reaped before this returns or throws: a child that must end gets SIGTERM (and
// SIGCONT, should it be stopped), and SIGKILL when it has not ended within killWaitMs. A child
// that stays stopped longer than killWaitMs is killed, with a warning naming it; its exit code
// then says so (128 + SIGKILL).
ProcessResult runChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const ProcessOptions& options);

// The "NAME=value" entries the child gets beyond PATH and the locale: options.environment and,
// for this program's own workers in a sanitizer build (`sanitized`), the sanitizers' settings
// (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) this process was given, so that a fault a worker
// meets ends it as the settings say, and fails the run, as it would in the program itself.
std::vector<std::string> childEnvironment(const ProcessOptions& options, bool sanitized);

// Throws what runChildProcess would throw, with these options, before it starts the program
// because the identity the child must run under is not available; returns otherwise. Lets a
// caller refuse before it has written anything that a child's later start would need.
void requireChildIdentity(const ProcessOptions& options);

}  // namespace ovl::core
