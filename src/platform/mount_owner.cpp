#include "platform/mount_owner.h"

#include <sys/sysmacros.h>

#include <vector>

#include "platform/filesystem_kinds.h"
#include "platform/folder_boundary.h"
#include "platform/mount_info.h"

namespace ovl::platform {

bool filesTakeTheMountsOwner(const std::filesystem::path& folder) {
    FileStatus status;
    if (fileStatusFollowingLinks(folder, status) != 0 || status.kind != FileStatus::Kind::folder) return false;
    // The mount table names each mount's device as the folder's own status does; every mount of
    // one filesystem shows the same type and filesystem options.
    const std::vector<MountEntry> table = readMountInfo(kOwnMountInfo);
    const MountEntry* mount = nullptr;
    for (const MountEntry& entry : table) {
        if (::makedev(entry.major, entry.minor) == status.device) mount = &entry;
    }
    return mount != nullptr && filesystemRecordsNoOwners(mount->fsType, mount->superOptions);
}

}  // namespace ovl::platform
