// The volumes that lie on a source drive, found from sysfs and the mount table, with where each
// is mounted and where it lies on the drive. Used by the consistency guard and the snapshot set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/drive_facts.h"
#include "platform/mount_info.h"

namespace ovl::sources {

struct VolumeExtent {
    std::uint64_t offset = 0;  // bytes from the start of the drive
    std::uint64_t length = 0;
};

struct DiscoveredVolume {
    std::string volume;                        // the volume's device node, "/dev/sdb1"
    std::vector<std::string> mountPaths;       // where it is mounted, in mount-table order
    bool spansMultipleDisks = false;           // a device stacked on it also lies on another disk
    std::vector<VolumeExtent> extents;         // on the source drive; empty when not known
    std::vector<platform::MountEntry> mounts;  // the mounts behind mountPaths, to unmount and restore
};

struct VolumeDiscovery {
    std::vector<DiscoveredVolume> volumes;
    bool discoveryComplete = true;   // every volume of the machine could be classified
    std::vector<std::string> notes;  // why not
};

// The volumes of the drive with this number, in the order they can be taken offline. An optical
// or floppy drive has exactly one, named by its device path, without extents. Throws ToolError
// "physical drive number must be non-negative" for a negative number; every other failure
// clears discoveryComplete and adds a note.
VolumeDiscovery enumerateSourceVolumes(std::int32_t driveNumber, const platform::DriveRoots& roots = {});

}  // namespace ovl::sources
