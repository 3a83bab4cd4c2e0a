#include "platform/filesystem_kinds.h"

#include <algorithm>
#include <iterator>

namespace ovl::platform {

bool isRemoteFilesystem(std::string_view fsType) {
    static const std::string_view remote[] = {
        "nfs",         "nfs4",          "cifs",           "smb3",       "smbfs",       "9p",
        "ceph",        "glusterfs",     "fuse.glusterfs", "fuse.sshfs", "sshfs",       "afs",
        "ncpfs",       "coda",          "lustre",         "fuse.s3fs",  "fuse.rclone", "davfs",
        "fuse.davfs2", "fuse.smbnetfs", "fuse.ceph",      "orangefs",   "pvfs2",       "beegfs",
    };
    return std::find(std::begin(remote), std::end(remote), fsType) != std::end(remote);
}

std::uint64_t filesystemFileSizeLimit(std::string_view fsType) {
    // A FAT volume served by a FUSE driver keeps FAT's limit.
    return fsType == "vfat" || fsType == "msdos" || fsType == "fuse.fusefat" ? 0xFFFFFFFFull : 0;
}

}  // namespace ovl::platform
