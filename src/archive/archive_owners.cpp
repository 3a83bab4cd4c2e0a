#include "archive/archive_owners.h"

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/durable_file.h"
#include "platform/elevation.h"
#include "platform/folder_boundary.h"
#include "platform/mount_owner.h"
#include "platform/process_id.h"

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

// ---- Who may change an archive ----

bool mayChangeArchive(unsigned account, unsigned folderOwner, bool ownerlessMount, bool mayWrite) {
    return account == 0 || account == folderOwner || (ownerlessMount && mayWrite);
}

std::string changeRefusal(const std::filesystem::path& archiveDir, unsigned folderOwner) {
    const std::string who =
        folderOwner == 0 ? "root" : "the archive's owner, " + platform::accountName(folderOwner) + ", or root";
    return "only " + who + " may change " + core::pathToUtf8(archiveDir);
}

void requireMayChangeArchive(const std::filesystem::path& archiveDir) {
    const unsigned account = platform::effectiveUserId();
    platform::FileStatus folder;
    if (account == 0 || platform::fileStatusFollowingLinks(archiveDir, folder) != 0 ||
        folder.kind != platform::FileStatus::Kind::folder || folder.owner == account) {
        return;
    }
    const bool ownerless = platform::filesTakeTheMountsOwner(archiveDir);
    const bool mayWrite = ownerless && platform::checkFolderWritable(archiveDir) == 0;
    if (!mayChangeArchive(account, folder.owner, ownerless, mayWrite)) {
        throw ToolError(changeRefusal(archiveDir, folder.owner));
    }
}

}  // namespace ovl::archive
