#include "archive/archive_owners.h"

#include "platform/elevation.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {

ArchiveOwners archiveOwnersOf(const std::filesystem::path& archiveDir) {
    ArchiveOwners owners;
    owners.self = platform::effectiveUserId();
    platform::FileStatus status;
    if (platform::fileStatusFollowingLinks(archiveDir, status) == 0 &&
        status.kind == platform::FileStatus::Kind::folder) {
        owners.folder = status.owner;
    }
    return owners;
}

}  // namespace ovl::archive
