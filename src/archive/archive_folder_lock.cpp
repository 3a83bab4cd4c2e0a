#include "archive/archive_folder_lock.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive_owners.h"
#include "core/child_process.h"
#include "core/control.h"
#include "core/lock_wait.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/directory_lock_holder.h"

namespace ovl::archive {
namespace {

using Clock = std::chrono::steady_clock;
using Mode = platform::DirectoryLock::Mode;
using State = platform::DirectoryLock::State;

// Every writer takes the lock first: an account that may not change the archive is refused
// there, before it waits for anyone or writes anything.
const std::filesystem::path& changeableFolder(const std::filesystem::path& folder) {
    requireMayChangeArchive(folder);
    return folder;
}

// " (process N)", with ", account A" when asked, when the kernel shows a process other than this
// one holding the folder's lock in that mode, seen held at `seenHeld` (ticks since boot).
std::string holderText(const std::filesystem::path& folder, bool exclusive, bool withAccount, std::uint64_t seenHeld) {
    const std::string what = "naming the holder of " + core::pathToUtf8(folder);
    return core::holderText(
        platform::findDirectoryLockHolder(folder, exclusive, seenHeld, [&what] { core::throwIfCancelled(what); }),
        withAccount);
}

// Waits until the lock is held or kept out by another writer, trying again at intervals and
// ending the wait on a cancel; says once that it waits. False when the deadline came first.
bool waitWhileHeld(platform::DirectoryLock& lock, const std::filesystem::path& folder, Clock::time_point deadline,
                   const std::string& waiting, bool writer) {
    return core::waitWhileHeld(
        [&] { return lock.state() == State::HeldElsewhere && !(writer && lock.keptOutByExclusive()); },
        [&] { lock.tryAgain(); }, deadline, waiting, "the wait for " + core::pathToUtf8(folder));
}

std::string waitingForWriter(const std::filesystem::path& folder) {
    return "waiting for another command writing to " + core::pathToUtf8(folder) + " to finish";
}

FolderHeldError writerOutlastedWait(const std::filesystem::path& folder, std::string_view within,
                                    std::uint64_t seenHeld) {
    return FolderHeldError("another command is writing to " + core::pathToUtf8(folder) +
                           holderText(folder, true, true, seenHeld) + " and did not finish within " +
                           std::string(within) + "; run this again when it has finished");
}

// A reader's wait for the writer that holds the folder.
void waitForWriter(platform::DirectoryLock& lock, const std::filesystem::path& folder, std::chrono::milliseconds wait,
                   std::string_view within) {
    if (lock.state() != State::HeldElsewhere) return;
    const std::uint64_t seenHeld = platform::ticksSinceBoot();
    if (!waitWhileHeld(lock, folder, Clock::now() + wait, waitingForWriter(folder), false)) {
        throw writerOutlastedWait(folder, within, seenHeld);
    }
}

}  // namespace

ArchiveFolderLock::ArchiveFolderLock(const std::filesystem::path& folder, Writer writer)
    : lock_(changeableFolder(folder), Mode::exclusive) {
    if (lock_.state() != State::HeldElsewhere) return;
    const std::uint64_t seenHeld = platform::ticksSinceBoot();
    const std::string shown = core::pathToUtf8(folder);
    std::optional<std::chrono::seconds> wait;
    if (!lock_.keptOutByExclusive()) {
        wait = core::lockWait(kFolderLockWait);
        if (!waitWhileHeld(lock_, folder, Clock::now() + *wait,
                           "waiting for another command reading " + shown + " to finish", true)) {
            throw FolderHeldError("another command is reading " + shown + holderText(folder, false, true, seenHeld) +
                                  " and did not finish within " + core::waitText(*wait) +
                                  "; run this again when it has finished");
        }
    }
    if (lock_.state() != State::HeldElsewhere) return;
    // Another writer: it may run for hours, or be a capture paused for as long as its user likes.
    const std::string holder = holderText(folder, true, false, seenHeld);
    if (writer == Writer::Capture) {
        throw ToolError("another capture is running in " + shown + holder +
                        "; if it is paused, resume that process instead");
    }
    throw ToolError("another command is writing to " + shown + holder + "; run this again when it has finished");
}

ArchiveReadLock::ArchiveReadLock(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                                 std::string_view within)
    : lock_(folder, Mode::shared) {
    waitForWriter(lock_, folder, wait, within);
}

ArchiveReadLock::ArchiveReadLock(const std::filesystem::path& folder) : lock_(folder, Mode::shared) {
    // The variable is read only when there is something to wait for.
    if (lock_.state() != State::HeldElsewhere) return;
    const std::chrono::seconds wait = core::lockWait(kFolderLockWait);
    waitForWriter(lock_, folder, wait, core::waitText(wait));
}

ArchiveReadLock::ArchiveReadLock(const std::filesystem::path& folder, NoWait) : lock_(folder, Mode::shared) {}

bool ArchiveReadLock::writerHolds() const { return lock_.state() == State::HeldElsewhere; }

void waitForWriters(const std::vector<std::filesystem::path>& folders, std::chrono::milliseconds wait,
                    std::string_view within, const std::function<void(std::size_t)>& freed,
                    const std::function<void(std::size_t, const FolderHeldError&)>& outlasted) {
    std::vector<std::size_t> held(folders.size());
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = i;
    std::vector<bool> said(folders.size(), false);
    std::vector<std::uint64_t> seenHeld(folders.size(), 0);
    Clock::time_point deadline = Clock::now() + wait;
    while (!held.empty()) {
        // Each folder is opened afresh at each try: a pass may wait for more archives than it
        // may keep open.
        std::vector<std::size_t> still;
        for (const std::size_t i : held) {
            const platform::DirectoryLock lock(folders[i], Mode::shared);
            if (lock.state() == State::HeldElsewhere) {
                if (seenHeld[i] == 0) seenHeld[i] = platform::ticksSinceBoot();
                still.push_back(i);
                continue;
            }
            const Clock::time_point started = Clock::now();
            freed(i);
            deadline += Clock::now() - started;
        }
        held = std::move(still);
        if (held.empty() || Clock::now() >= deadline) break;
        for (const std::size_t i : held) {
            if (said[i]) continue;
            core::logInfo(waitingForWriter(folders[i]));
            said[i] = true;
        }
        const std::string what = "the wait for " + core::pathToUtf8(folders[held.front()]);
        core::throwIfCancelled(what);
        std::this_thread::sleep_for(std::min<Clock::duration>(core::kLockRetryInterval, deadline - Clock::now()));
        core::throwIfCancelled(what);
    }
    for (const std::size_t i : held) outlasted(i, writerOutlastedWait(folders[i], within, seenHeld[i]));
}

void handFolderLockToChild(const std::filesystem::path& folder, core::ProcessOptions& options) {
    const int descriptor = platform::heldExclusiveLockDescriptor(folder);
    if (descriptor < 0) return;
    options.inheritedDescriptors.push_back(descriptor);
    options.environment.push_back(std::string(platform::kHandedDirectoryLockVariable) + "=" +
                                  std::to_string(descriptor));
}

}  // namespace ovl::archive
