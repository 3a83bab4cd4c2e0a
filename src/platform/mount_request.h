// How to mount a filesystem again exactly as a mount-table entry describes it: the flags of the
// mount and of the filesystem, and the filesystem's own options as mount data.
#pragma once

#include <string>
#include <vector>

#include "platform/mount_info.h"

namespace ovl::platform {

struct MountRequest {
    std::string source;              // device node; for a bind, the folder to bind from
    std::string target;              // mount point
    std::string fsType;              // empty for a bind
    std::vector<std::string> flags;  // "ro", "nosuid", "nodev", "noexec", "noatime", ... in option order
    std::string data;                // the filesystem's options, comma-separated
    bool bind = false;
};

// The request that mounts the entry's filesystem at its mount point again, from `source` (the
// device node; the entry's own source is used when `source` is empty). Per-mount flags come from
// the mount options, superblock flags (ro, sync, dirsync, mand, lazytime) and the filesystem's
// options from the super options. A mount that shows no atime word was made with strictatime.
MountRequest remountRequest(const MountEntry& entry, const std::string& source = {});

// The request that binds `from` (a folder inside a mounted copy of the filesystem) at the
// entry's mount point with the entry's per-mount flags.
MountRequest bindRequest(const MountEntry& entry, const std::string& from);

}  // namespace ovl::platform
