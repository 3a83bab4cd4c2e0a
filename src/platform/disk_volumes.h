// The volumes on one disk as the kernel sees them: its partitions (or the disk itself when it
// has none), where each lies on the disk, which devices are stacked on it (device-mapper, md)
// and where it is mounted. Read from sysfs and the mount table found through DriveRoots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/drive_facts.h"
#include "platform/mount_info.h"

namespace ovl::platform {

struct DiskVolume {
    std::string name;                     // kernel name: "sdb1", or the disk's own name
    std::filesystem::path deviceNode;     // roots.dev / name
    std::optional<std::uint64_t> offset;  // bytes from the start of the disk; empty when unknown
    std::optional<std::uint64_t> length;
    bool spansMultipleDisks = false;   // a device stacked on it also lies on another disk
    std::vector<std::string> holders;  // devices stacked on it, followed upwards ("dm-0")
    std::vector<MountEntry> mounts;    // mounts of the volume or of a device stacked on it, in table order
};

struct DiskVolumeListing {
    bool complete = true;            // the disk was found and every block-backed mount was traced
    std::vector<std::string> notes;  // why the listing is not complete
    std::vector<DiskVolume> volumes;
};

// The disk's partitions in partition order (without the one- or two-sector container of an MBR's
// logical partitions), or the disk itself when it has none. A partitioned
// disk that is also mounted or stacked on as a whole is listed as a volume of its own, first.
// A volume mounted inside another volume's mount comes before that volume, so that unmounting
// in list order never meets a busy parent.
DiskVolumeListing listDiskVolumes(const DriveRoots& roots, const std::string& diskName);

}  // namespace ovl::platform
