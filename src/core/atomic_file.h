// The file-writing discipline that keeps an archive whole across a crash or power loss: whole
// files are written beside the target and renamed over it; append-only records are appended
// under an exclusive lock; everything is flushed to stable storage, and every rename is
// followed by a flush of the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/durable_file.h"

namespace ovl::core {

// Replaces `target` with exactly these bytes (with the owner and mode it inherits:
// inherited_ownership.h; a new file else gets mode 0644 less the umask), or throws ToolError
// and leaves the target as it was with no temporary file behind. The bytes go to
// <name>.ostrandvale-tmp.<pid>.<counter> in the target's folder first, created there without
// following a link and locked until its rename. Before the first write into a folder the process
// removes the stale temporaries there: those of processes gone whose lock nobody holds. The
// file put in place is noted as this command's (written_files.h).
// `label` names the file in messages ("archive summary").
void writeFileAtomically(const std::filesystem::path& target, const void* data, std::size_t length,
                         std::string_view label);
void writeStringAtomically(const std::filesystem::path& target, std::string_view text, std::string_view label);

// How far a write came, for a caller whose messages tell the temporary file's failure from the
// rename's: the temporary's path (named before anything is opened) and whether its bytes were
// written whole, so that only putting it in the target's place was left.
struct AtomicWriteProgress {
    std::filesystem::path temporary;
    bool written = false;
};
void writeStringAtomically(const std::filesystem::path& target, std::string_view text, std::string_view label,
                           AtomicWriteProgress& progress);

// Appends the bytes at the end of the file under an exclusive lock and flushes them; creates
// the file (mode `createMode` less the umask) when missing; never writes through a link, nor to a file
// with a second name. Concurrent appenders never interleave their records. Another process's
// lock (of either mode) is waited for, with the log line "waiting for another process to let go
// of the lock on " + label once, up to lockWait (lock_wait.h) of 10 minutes; then ToolError
// "another process holds the lock on " + label + " (process N, account A) and did not let go of it
// within " + the wait + "; run this again when it has", the holder as holderText (lock_wait.h)
// gives it. A cancel ends the wait with CancelledError ("locking " + label).
void appendFileLocked(const std::filesystem::path& path, std::string_view bytes, std::string_view label,
                      unsigned createMode = platform::kFileMode);

// Forces an existing file's data and metadata to stable storage.
void flushFileToStableStorage(const std::filesystem::path& path);

// Renames, replacing an existing target, and flushes the folder; failures throw ToolError with
// `description` and the system's error. The note of a file this command wrote follows it
// (written_files.h).
void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view description);

// Creates the folder and every missing parent; true when it created the last component, false
// when it already existed.
bool ensureDirectory(const std::filesystem::path& path);
// The same without throwing: 0 or the error of the step that failed. Each new folder's entry is
// flushed too, so that files later made durable inside it cannot vanish with it.
int makeFolderChain(const std::filesystem::path& folder, bool& created);

// The name writeFileAtomically gives its temporary file for this process and counter value.
std::filesystem::path atomicTemporaryPath(const std::filesystem::path& target, int processId, std::uint32_t counter);
// True when a file name has the form of such a temporary (left behind by a crash).
bool isAtomicTemporaryName(std::string_view fileName);

}  // namespace ovl::core
