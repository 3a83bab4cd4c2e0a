// Readers and writers of an archive meet at one lock: the folder's own (a flock on the folder).
//
// Every command that writes into an archive folder (a capture and its resume, repair, each
// archive of a set repair, index-image, index-files, sign, a verify that adds a hash listing)
// holds it exclusive for its whole run, and only an account that may change the archive takes
// it: a second writer is refused before it touches anything, and under the lock whatever a
// crashed run left behind belongs to no live run and may be cleared away. The commands that read an archive and would
// take a writer's work in progress for damage (verify, health, scheduled-health, export-bag, signature) hold it shared
// while they read, so that no writer starts under them and they never read under one.
//
// A reader that meets a writer waits for it, and a writer that meets readers waits for them,
// each saying so once and ending the wait on a cancel; a lock that outlasts the wait is reported,
// never passed over. Who holds it is asked of the kernel only to name the holder in a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.h"
#include "platform/directory_lock.h"

namespace ovl::core {
struct ProcessOptions;
}

namespace ovl::archive {

// How long a command waits for another to let go of an archive folder: a reader for a writer, a
// writer for readers (core::lockWait, lock_wait.h, whose variable overrides it for tests).
inline constexpr std::chrono::seconds kFolderLockWait{60 * 60};

// A lock another command held for the whole wait: the command did not do its work, and says who
// stood in its way.
class FolderHeldError : public ToolError {
public:
    explicit FolderHeldError(const std::string& message) : ToolError(message) {}
};

class ArchiveFolderLock {
public:
    // What the refused command tells of the writer in its way: a capture is told that it meets
    // another capture (a paused one is resumed in its own process), every other writer that
    // another command is writing.
    enum class Writer { Command, Capture };

    // Takes the folder's lock exclusive, once the running account may change the archive
    // (requireMayChangeArchive, archive_owners.h; its refusal comes first). Another writer
    // holding it refuses this one at once (ToolError):
    //   "another command is writing to " + folder + " (process N); run this again when it has finished"
    //   "another capture is running in " + folder + " (process N); if it is paused, resume that process instead"
    // Readers holding it are waited for, with the log line "waiting for another command reading "
    // + folder + " to finish" once, up to core::lockWait(kFolderLockWait); then FolderHeldError
    //   "another command is reading " + folder + " (process N, account A) and did not finish
    //   within " + the wait + "; run this again when it has finished"
    // " (process N)" and " (process N, account A)" stand where findDirectoryLockHolder names the
    // holder; else core::holderText says what an account but root is told. A cancel ends the wait
    // (CancelledError). A file system without advisory locks (or a folder that cannot be opened)
    // is not refused here. This process's own exclusive lock on the folder is had again at once.
    explicit ArchiveFolderLock(const std::filesystem::path& folder, Writer writer = Writer::Command);

private:
    platform::DirectoryLock lock_;
};

class ArchiveReadLock {
public:
    // Takes the folder's lock shared, held while the object lives. A writer holding it is waited
    // for, with the log line "waiting for another command writing to " + folder + " to finish"
    // once, up to `wait`; then FolderHeldError
    //   "another command is writing to " + folder + " (process N, account A) and did not finish
    //   within " + `within` + "; run this again when it has finished"
    // (`within` says the wait, as core::waitText does). A cancel ends the wait (CancelledError). A lock
    // this process holds already (the command that reads writes too, or its parent handed it
    // its lock) is had at once. A capture still at work is not waited for: the folder check
    // (archive_folder_check.h), which comes first, names it.
    ArchiveReadLock(const std::filesystem::path& folder, std::chrono::milliseconds wait, std::string_view within);
    // With the wait of core::lockWait(kFolderLockWait).
    explicit ArchiveReadLock(const std::filesystem::path& folder);
    // Takes the folder's lock shared only when no writer holds it, without waiting or saying a
    // word: writerHolds() then tells that one does, and nothing is held. For a pass that reads
    // every archive it may at once before it waits for a held one (waitForWriters).
    struct NoWait {};
    ArchiveReadLock(const std::filesystem::path& folder, NoWait);

    bool writerHolds() const;

private:
    platform::DirectoryLock lock_;
};

// A reader's wait for the writers of several folders at once, up to `wait` in all. Each folder
// is tried at once and then at intervals, and `freed` is called with its index as soon as its
// writer has let go, the folder's lock held shared through the call; the time the call takes is
// not counted against the wait, which is for writers alone. Says once for each folder it waits for
// "waiting for another command writing to " + folder + " to finish". Each folder still held when
// the wait has run out is given, in order, to `outlasted` with the FolderHeldError ArchiveReadLock
// raises (`within` says the wait). A cancel ends the wait (CancelledError).
void waitForWriters(const std::vector<std::filesystem::path>& folders, std::chrono::milliseconds wait,
                    std::string_view within, const std::function<void(std::size_t)>& freed,
                    const std::function<void(std::size_t, const FolderHeldError&)>& outlasted);

// Hands this process's exclusive lock on the folder, if it holds one, to a child of this program
// that reads the folder for it: the descriptor is kept open in the child and named in its
// environment, so that the child counts the lock as its own (platform::adoptHandedDirectoryLock)
// rather than taking it for a capture or a writer at work.
void handFolderLockToChild(const std::filesystem::path& folder, core::ProcessOptions& options);

}  // namespace ovl::archive
