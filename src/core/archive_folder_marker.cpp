#include "core/archive_folder_marker.h"

#include <system_error>

#include "platform/elevation.h"
#include "platform/folder_boundary.h"
#include "platform/path_resolution.h"

namespace ovl::core {

bool holdsArchive(const std::filesystem::path& folder) {
    platform::FileStatus folderStatus;
    if (platform::fileStatusFollowingLinks(folder, folderStatus) != 0 ||
        folderStatus.kind != platform::FileStatus::Kind::folder) {
        return false;
    }
    for (const std::string_view name : {std::string_view(kManifestFileName), kCaptureJournalName}) {
        platform::FileStatus status;
        if (platform::fileStatus(folder / name, status) != 0 || status.kind == platform::FileStatus::Kind::missing) {
            continue;
        }
        // Where others may add files (a sticky folder open to all, as /tmp), another account's
        // file of that name makes no archive of the folder, nor refuses every output below it.
        if (status.owner == 0 || status.owner == platform::effectiveUserId() || status.owner == folderStatus.owner) {
            return true;
        }
    }
    return false;
}

std::filesystem::path enclosingArchiveFolder(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return {};
    std::filesystem::path at = platform::weaklyCanonicalPath(absolute, error);
    if (error) return {};
    for (;; at = at.parent_path()) {
        if (holdsArchive(at)) return at;
        if (at == at.root_path() || !at.has_relative_path()) return {};
    }
}

}  // namespace ovl::core
