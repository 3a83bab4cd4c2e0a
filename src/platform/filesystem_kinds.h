// What the program needs to know of a filesystem type as the mount table names it.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovl::platform {

// Network and cluster filesystems: nfs, nfs4, cifs, smb3, 9p, fuse.sshfs, ceph, glusterfs and
// their like.
bool isRemoteFilesystem(std::string_view fsType);

// The largest file the filesystem can hold: 4294967295 for FAT (vfat, msdos, fuse.fusefat); 0 when no limit
// is known.
std::uint64_t filesystemFileSizeLimit(std::string_view fsType);

}  // namespace ovl::platform
