#include "archive/archive_folder_check.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/archive_manifest.h"
#include "archive/archive_owners.h"
#include "archive/checksum_list_text.h"
#include "archive/folder_writers.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/paths.h"
#include "platform/directory_lock.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {

namespace {

// The capture's journal, named as the layer that recognises an archive folder names it: the
// capture layer that owns it stands above this one.
using core::kCaptureJournalName;

[[noreturn]] void refuseUnreadable(const std::string& shown, const std::error_code& error) {
    throw ToolError("cannot read archive directory " + shown + ": " + error.message());
}
[[noreturn]] void refuseUnreadable(const std::string& shown, int error) {
    refuseUnreadable(shown, std::error_code(error, std::generic_category()));
}

// Whether the folder holds an entry of that name (of any kind, a link included); a folder that
// cannot be searched is refused as unreadable.
bool holds(const std::filesystem::path& folder, std::string_view name, const std::string& shown) {
    platform::FileStatus status;
    const int error = platform::fileStatus(folder / name, status);
    if (error != 0) refuseUnreadable(shown, error);
    return status.kind != platform::FileStatus::Kind::missing;
}

// Whether the entry belongs to root, this account or the folder's owner (an account a capture in
// the folder runs as) and the folder lets no other account add or rename an entry: anyone may
// rename root's file into a folder they may write.
bool captureMayHaveWritten(const std::filesystem::path& folder, std::string_view name) {
    platform::FileStatus entry;
    if (platform::fileStatus(folder / name, entry) != 0 || entry.kind == platform::FileStatus::Kind::missing) {
        return false;
    }
    const ArchiveOwners owners = archiveOwnersOf(folder);
    return owners.counts(entry.owner) && FolderWriters(owners).closedToOthers(folder);
}

}  // namespace

void requireReadableArchiveFolder(const std::filesystem::path& folder) {
    const std::string shown = core::pathToUtf8(folder);
    // The folder as the user named it, through links if need be: it is the boundary, not inside it.
    platform::FileStatus status;
    const int error = platform::fileStatusFollowingLinks(folder, status);
    // Below a file nothing exists either.
    const bool missing = error == ENOTDIR || (error == 0 && status.kind == platform::FileStatus::Kind::missing);
    if (error != 0 && !missing) refuseUnreadable(shown, error);
    if (missing) throw ToolError("archive directory not found: " + shown);
    if (status.kind != platform::FileStatus::Kind::folder) {
        throw ToolError("not an archive directory (not a folder): " + shown);
    }
    // Listing is tried too: a folder that can be searched but not listed is not readable either.
    std::vector<std::string> names;
    if (const int listError = platform::listFolder(folder, names); listError != 0) refuseUnreadable(shown, listError);
}

void refuseMissingManifest(const std::filesystem::path& folder, MissingManifest missing) {
    const std::string_view lead =
        missing == MissingManifest::notCompleted ? "not a completed archive" : "not an archive directory";
    throw ToolError(std::string(lead) + " (no manifest.toml): " + core::pathToUtf8(folder));
}

ArchiveFolderKind checkArchiveFolder(const std::filesystem::path& folder, MissingManifest missing) {
    requireReadableArchiveFolder(folder);
    // Nothing in the folder is taken at its word before its owner is known to count.
    requireOwnArchiveFiles(folder);
    const std::string shown = core::pathToUtf8(folder);
    const bool journal = holds(folder, kCaptureJournalName, shown);
    const bool manifest = holds(folder, kManifestFileName, shown);
    const bool checksumList = holds(folder, kChecksumListName, shown);
    // A capture holds its folder's lock from its start to its end, the final documents included,
    // and keeps its journal there until then; a finished archive is never probed, so no reader
    // ever stands in a capture's way there. A lock this process holds (index-image and a capture
    // hand theirs to the child that makes their catalog, which checks the folder again) is no
    // capture of another run. Any account that may open the folder may lock it, and another
    // account may plant a file, or move root's in, where it may write: only a journal the
    // capture could have written, in a folder no other account may write, marks its lock as a
    // capture's.
    if (journal && captureMayHaveWritten(folder, kCaptureJournalName)) {
        const platform::DirectoryLock probe(folder, platform::DirectoryLock::Mode::shared);
        if (probe.state() == platform::DirectoryLock::State::HeldElsewhere) return ArchiveFolderKind::captureRunning;
    }
    if (journal && (!manifest || !checksumList)) return ArchiveFolderKind::captureUnfinished;
    if (!manifest) refuseMissingManifest(folder, missing);
    return ArchiveFolderKind::archive;
}

void refuseCaptureFolder(const std::filesystem::path& folder, ArchiveFolderKind kind) {
    const std::string shown = core::pathToUtf8(folder);
    if (kind == ArchiveFolderKind::captureRunning) {
        throw CaptureRunningError("a capture is in progress in " + shown + "; run this again when it has finished");
    }
    throw ToolError("the capture in " + shown +
                    " is not finished: it still has its capture journal (capture-state.toml), and its "
                    "manifest.toml or MANIFEST.sha256 is not written yet. Run \"ostrandvale-cli resume " +
                    shown + "\" to finish the capture.");
}

void requireArchiveFolder(const std::filesystem::path& folder, MissingManifest missing) {
    const ArchiveFolderKind kind = checkArchiveFolder(folder, missing);
    if (kind != ArchiveFolderKind::archive) refuseCaptureFolder(folder, kind);
}

}  // namespace ovl::archive
