#include "archive/archive_folder_check.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/archive_folder_lock.h"
#include "archive/archive_manifest.h"
#include "archive/checksum_list_text.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/paths.h"
#include "platform/directory_lock.h"
#include "platform/folder_boundary.h"
#include "platform/process_id.h"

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
    const std::string shown = core::pathToUtf8(folder);
    const bool journal = holds(folder, kCaptureJournalName, shown);
    const bool manifest = holds(folder, kManifestFileName, shown);
    const bool checksumList = holds(folder, kChecksumListName, shown);
    // A capture holds its folder's lock from its start to its end, the final documents included;
    // a finished archive is never probed, so no reader ever stands in a capture's way there. The
    // process that started this one may hold it for its own run in the folder (index-image and a
    // capture hand their catalog to a child, which checks the folder again): that is no capture
    // of another run.
    if (journal || !manifest || !checksumList) {
        const platform::DirectoryLock probe(folder);
        const bool heldByParent =
            probe.holderProcessId() != 0 && probe.holderProcessId() == platform::parentProcessId();
        // A lock of an account that may not write the archive is no capture: anyone who may open
        // the folder may lock it.
        if (probe.state() == platform::DirectoryLock::State::HeldElsewhere && !heldByParent &&
            lockHolderMayWrite(folder, probe.holderProcessId())) {
            return ArchiveFolderKind::captureRunning;
        }
    }
    if (journal && (!manifest || !checksumList)) return ArchiveFolderKind::captureUnfinished;
    if (!manifest) refuseMissingManifest(folder, missing);
    return ArchiveFolderKind::archive;
}

void refuseCaptureFolder(const std::filesystem::path& folder, ArchiveFolderKind kind) {
    const std::string shown = core::pathToUtf8(folder);
    if (kind == ArchiveFolderKind::captureRunning) {
        throw ToolError("a capture is in progress in " + shown + "; run this again when it has finished");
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
