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

// Whether a filesystem of this type, mounted with these filesystem options (the mount table's
// last field), records no owner of a file and gives every file its mount's, whoever made it: FAT
// (vfat, msdos, fuse.fusefat), exFAT, and ntfs-3g or exfat-fuse (a FUSE mount of type fuse or
// fuseblk) unless it enforces permissions of its own ("default_permissions", as ntfs-3g's
// "permissions" sets, which then records owners).
bool filesystemRecordsNoOwners(std::string_view fsType, std::string_view superOptions);

}  // namespace ovl::platform
