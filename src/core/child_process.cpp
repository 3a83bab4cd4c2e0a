#include "core/child_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/tool_error.h"
#include "core/console_output.h"
#include "core/control.h"
#include "core/handed_folder_names.h"
#include "core/log.h"
#include "core/output_lines.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/process_spawn.h"

namespace ovl::core {
namespace {

constexpr std::size_t pieceSize = 4096;

#ifdef OVL_SANITIZE
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

// What the sanitizer runtimes read of the environment, as CI and a developer set it.
constexpr const char* sanitizerSettings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

int asTimeout(std::uint32_t ms) { return static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX)); }

// Stops a child that must not go on: its pipes close first (so a child blocked writing to them
// wakes up), then SIGTERM (continued, should it be stopped), then SIGKILL when it has not ended
// within the kill wait. It is always reaped.
void stopChild(platform::ChildProcess& child, std::uint32_t killWaitMs) {
    child.closeOutput();
    child.terminate();
    child.resume();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(killWaitMs);
    while (!child.waitForExit(0)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        child.waitForExit(static_cast<int>(left.count()));
    }
    if (!child.hasExited()) {
        child.kill();
        child.waitForExit(-1);
    }
}

// Notices a child that stays stopped: whoever shares its account may stop it (SIGSTOP, a
// debugger), and the program must not wait for it without limit. Asked once per wait slice.
class StopWatch {
public:
    StopWatch(const std::filesystem::path& program, std::uint32_t killWaitMs) : program_(program), limit_(killWaitMs) {}

    // True, once the child has been killed and reaped, when it stayed stopped past the limit.
    bool endedStoppedChild(platform::ChildProcess& child) {
        if (!child.isStopped()) {
            since_.reset();
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!since_) since_ = now;
        if (now - *since_ <= limit_) return false;
        logWarn("the child process " + pathToUtf8(program_) + " stayed stopped for more than " +
                std::to_string(limit_.count()) + " ms: it was ended");
        child.closeOutput();
        child.kill();
        child.waitForExit(-1);
        return true;
    }

private:
    const std::filesystem::path& program_;
    std::chrono::milliseconds limit_;
    std::optional<std::chrono::steady_clock::time_point> since_;
};

// Asks the caller's endWhen once per poll interval and ends the child when it answers true.
class EndCheck {
public:
    explicit EndCheck(const ProcessOptions& options)
        : options_(options), interval_(options.pollIntervalMs), next_(std::chrono::steady_clock::now()) {}

    // True, once the child has been ended and reaped, when the caller's check asked for it.
    bool endedChild(platform::ChildProcess& child) {
        if (!options_.endWhen) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + interval_;
        if (!options_.endWhen()) return false;
        stopChild(child, options_.killWaitMs);
        return true;
    }

private:
    const ProcessOptions& options_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point next_;
};

std::mutex standInMutex;
std::string standInAccount = "nobody";
std::filesystem::path standInSettingsFile;
std::atomic<bool> standInAnnounced{false};

std::string currentStandInAccount() {
    std::lock_guard lock(standInMutex);
    return standInAccount;
}

std::filesystem::path currentStandInSettingsFile() {
    std::lock_guard lock(standInMutex);
    return standInSettingsFile;
}

bool dropsElevation(const ProcessOptions& options) { return options.dropElevation && platform::isProcessElevated(); }

std::optional<platform::InvokingUser> unelevatedUser(const ProcessOptions& options) {
    if (!dropsElevation(options)) return std::nullopt;
    platform::InvokingUser user;
    const std::string standIn = currentStandInAccount();
    switch (platform::findUnprivilegedUser(user, standIn)) {
        case platform::InvokingUserLookup::Found:
            if (user.standIn && !standInAnnounced.exchange(true)) {
                logInfo("No user called sudo or pkexec: steps that must not run as root run as the account " +
                        user.name);
            }
            return user;
        case platform::InvokingUserLookup::Privileged:
            throw ToolError("reader token is not unelevated");
        case platform::InvokingUserLookup::StandInMissing:
            // Root reached without sudo: the account the settings name (or the default) is the
            // one the user can change, so both are named.
            throw ToolError("the account " + standIn +
                            ", which runs the steps that must not run as root, does not exist: name an existing "
                            "account with \"unprivileged-account = <name>\" in the settings file " +
                            pathToUtf8(currentStandInSettingsFile()) + ", or run this from a normal user session");
        case platform::InvokingUserLookup::None:
            break;
    }
    throw ToolError("no limited user token is available for the reader; run this operation from a normal user session");
}

// The account the child runs as; none keeps the parent's.
std::optional<platform::InvokingUser> childUser(const ProcessOptions& options) {
    if (!options.runAsUserId || !platform::isProcessElevated()) return unelevatedUser(options);
    platform::InvokingUser user;
    if (platform::findAccount(*options.runAsUserId, user) != platform::InvokingUserLookup::Found) return std::nullopt;
    return user;
}

void start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
           const ProcessOptions& options, const platform::InvokingUser* runAs, platform::ChildProcess& child) {
    platform::SpawnRequest request;
    // A relative name means the caller's folder, which the child does not start in.
    request.program = absolutePathForChild(program);
    request.arguments = arguments;
    request.workingDirectory = options.workingDirectory.empty() ? "/" : options.workingDirectory;
    request.mergeStderr = options.captureOutput && options.mergeStderr;
    request.runAs = runAs;
    request.unattachable = options.ownProgram;
    request.inheritedDescriptors = options.inheritedDescriptors;
    request.environment = childEnvironment(options, sanitizedBuild);
    if (runAs != nullptr && options.ownProgram) {
        request.environment.push_back(std::string(kCallingAccountVariable) + "=" +
                                      std::to_string(platform::effectiveUserId()));
    }
    request.endsWithParent = options.endsWithCaller;
    platform::SpawnStage failed = platform::SpawnStage::None;
    const int error = platform::spawnProcess(request, child, failed);
    if (error == 0) return;
    switch (failed) {
        case platform::SpawnStage::Pipe:
            platform::throwSystemError(error, "pipe2 for child process");
        case platform::SpawnStage::NullDevice:
            platform::throwSystemError(error, "open reader standard input");
        case platform::SpawnStage::Identity:
            platform::throwSystemError(error, "create limited primary reader token");
        case platform::SpawnStage::WorkingDirectory:
            platform::throwSystemError(
                error, "launch " + pathToUtf8(program) + " in the folder " + pathToUtf8(request.workingDirectory));
        default:
            platform::throwSystemError(error, "launch " + pathToUtf8(program));
    }
}

// Reads both pipes until every writer has closed them: standard output is delivered or written
// on, standard error goes to the parent's standard error a line at a time, so that a line of the
// child's is never cut by one of the parent's, with its control characters escaped, so that a
// child with fewer rights cannot steer the terminal of whoever started the program.
void readOutput(platform::ChildProcess& child, const std::filesystem::path& program, const ProcessOptions& options,
                StopWatch& stops, EndCheck& check, ProcessResult& result) {
    using State = platform::ChildProcess::OutputState;
    using Stream = platform::ChildProcess::Stream;
    OutputLines errorLines([](std::string_view line) { writeStandardError(escapeControlCharacters(line) + "\n"); });
    char piece[pieceSize];
    std::uint64_t total = 0;
    for (;;) {
        if (options.cancellable && isCancelRequested()) {
            stopChild(child, options.killWaitMs);
            throwIfCancelled(options.captureOutput ? "reader process" : "child process " + pathToUtf8(program));
        }
        // Asked before each wait, so that a child that writes without pause is watched too.
        if (check.endedChild(child)) break;
        Stream stream = Stream::Output;
        const State state = child.waitForOutput(asTimeout(options.pollIntervalMs), stream);
        if (state == State::Interrupted) continue;
        if (state == State::Closed) break;
        if (state == State::Timeout) {
            if (stops.endedStoppedChild(child)) break;
            // The child may have ended while something it started still holds the pipe: take
            // what is already there, then stop reading.
            if (child.waitForExit(0) && child.waitForOutput(0, stream) != State::Data) break;
            continue;
        }
        const long got = child.readOutput(stream, piece, sizeof piece);
        if (got < 0) break;
        if (got == 0) continue;
        if (stream == Stream::Error) {
            errorLines.add(piece, static_cast<std::size_t>(got));
            continue;
        }
        if (!options.captureOutput) {
            writeStandardOutput(std::string_view(piece, static_cast<std::size_t>(got)));
            continue;
        }
        const auto count = static_cast<std::uint64_t>(got);
        if (count > options.outputLimit - total) {
            stopChild(child, options.killWaitMs);
            throw ToolError("child output exceeds its limit");
        }
        if (options.onOutput) {
            try {
                options.onOutput(piece, static_cast<std::size_t>(got));
            } catch (...) {
                stopChild(child, options.killWaitMs);
                throw;
            }
        } else {
            result.output.append(piece, static_cast<std::size_t>(got));
        }
        total += count;
    }
    errorLines.finish();
    child.closeOutput();
}

void waitForEnd(platform::ChildProcess& child, const std::filesystem::path& program, const ProcessOptions& options,
                StopWatch& stops, EndCheck& check) {
    while (!child.waitForExit(asTimeout(options.pollIntervalMs))) {
        if (options.cancellable && isCancelRequested()) {
            stopChild(child, options.killWaitMs);
            throwIfCancelled("child process " + pathToUtf8(program));
        }
        if (stops.endedStoppedChild(child) || check.endedChild(child)) return;
    }
}

}  // namespace

void setStandInAccount(std::string account, std::filesystem::path settingsFile) {
    std::lock_guard lock(standInMutex);
    if (!account.empty()) standInAccount = std::move(account);
    standInSettingsFile = std::move(settingsFile);
}

ChildFolder::ChildFolder(const std::filesystem::path& folder, ProcessOptions& options) : path_(folder) {
    const std::optional<platform::InvokingUser> user = unelevatedUser(options);
    // A child of the same account names the folder itself, from the root folder it starts in.
    if (!user) {
        path_ = absolutePathForChild(folder);
        return;
    }
    const int error = platform::openDirectoryForChild(folder, descriptor_);
    if (error != 0) platform::throwSystemError(error, "open " + pathToUtf8(folder) + " for the unprivileged child");
    // Passing the folders above it is all the descriptor spares the child: the folder itself it
    // must be allowed to read, which is said here in the folder's own name.
    if (!platform::accountMayEnterFolder(descriptor_, *user)) {
        platform::closeDescriptor(descriptor_);
        throw ToolError("the account " + user->name + ", which runs the steps that must not run as root, cannot read " +
                        pathToUtf8(folder) + ": the folder must allow it to list and enter it");
    }
    options.inheritedDescriptors.push_back(descriptor_);
    addHandedFolderName(options.environment, descriptor_, pathToUtf8(folder));
    path_ = platform::childPathOfDescriptor(descriptor_);
}

ChildFolder::~ChildFolder() { platform::closeDescriptor(descriptor_); }

ProcessResult runChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const ProcessOptions& options) {
    const std::optional<platform::InvokingUser> user = childUser(options);
    platform::ChildProcess child;
    start(program, arguments, options, user ? &*user : nullptr, child);

    ProcessResult result;
    StopWatch stops(program, options.killWaitMs);
    EndCheck check(options);
    readOutput(child, program, options, stops, check, result);
    waitForEnd(child, program, options, stops, check);
    result.exitCode = child.exitCode();
    return result;
}

std::vector<std::string> childEnvironment(const ProcessOptions& options, bool sanitized) {
    std::vector<std::string> environment = options.environment;
    if (!sanitized || !options.ownProgram) return environment;
    for (const char* name : sanitizerSettings) {
        const char* value = std::getenv(name);
        if (value != nullptr) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

void requireChildIdentity(const ProcessOptions& options) { unelevatedUser(options); }

}  // namespace ovl::core
