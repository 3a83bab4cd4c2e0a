// One writer at a time in an archive folder: every command that writes into one (a capture and
// its resume, repair, each archive of a set repair, index-image, index-files, sign, a verify that
// adds a hash listing) holds the folder's lock for its whole run, so a second is refused before it
// touches anything. Under the lock, whatever a crashed run left behind belongs to no live run and
// may be cleared away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/directory_lock.h"

namespace ovl::archive {

class ArchiveFolderLock {
public:
    // What the refused command tells of the run in its way: a capture is told that it meets
    // another capture (a paused one is resumed in its own process), every other writer that
    // another command is writing.
    enum class Writer { Command, Capture };

    // Throws ToolError when another open of the folder, in any process, holds it:
    //   "another command is writing to " + folder + " (process N); run this again when it has finished"
    //   "another capture is running in " + folder + " (process N); if it is paused, resume that process instead"
    // with "(its process could not be identified)" in place of "(process N)" when the kernel's
    // lock table does not name the holder. A file system without advisory locks (or a folder
    // that cannot be opened) is not refused here.
    explicit ArchiveFolderLock(const std::filesystem::path& folder, Writer writer = Writer::Command);

private:
    platform::DirectoryLock lock_;
};

// For a command that reads an archive and would take a writer's work in progress for damage
// (verify, health, export-bag): the refusal a second writer gets, "another command is writing to "
// + folder + " (process N); run this again when it has finished", when another process holds the
// folder's lock now; nullopt otherwise. The lock is only looked at, never taken, and nothing is
// written into the folder. The process that started this one may hold it for its own run and hand
// the reading to this one: that is no other writer. Nor is a holder that runs as an account that
// may not write the archive (neither root, nor this one, nor the folder's owner), or that the
// kernel's lock table does not name: anyone who may open the folder may lock it.
std::optional<std::string> anotherWriterOf(const std::filesystem::path& folder);

// Whether the process `holder`, found holding the folder's lock, was started by and runs as
// accounts that may write the archive: root, this one, or the folder's owner. False for 0 (a
// holder not named).
bool lockHolderMayWrite(const std::filesystem::path& folder, int holder);

// Throws ToolError with anotherWriterOf's sentence when there is one.
void refuseWhileAnotherWrites(const std::filesystem::path& folder);

}  // namespace ovl::archive
