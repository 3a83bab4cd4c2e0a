#include "sources/source_volumes.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/disk_volumes.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_info.h"

namespace ovl::sources {
namespace {

bool isOpticalOrFloppy(std::int32_t number) {
    return (number >= opticalDriveBase && number < opticalDriveBase + maxDrivesPerKind) ||
           (number >= floppyDriveBase && number < floppyDriveBase + maxDrivesPerKind);
}

DiscoveredVolume discovered(const platform::DiskVolume& volume) {
    DiscoveredVolume out;
    out.volume = core::pathToUtf8(volume.deviceNode);
    for (const auto& mount : volume.mounts) {
        if (std::find(out.mountPaths.begin(), out.mountPaths.end(), mount.mountPoint) == out.mountPaths.end()) {
            out.mountPaths.push_back(mount.mountPoint);
        }
    }
    out.spansMultipleDisks = volume.spansMultipleDisks;
    if (volume.offset && volume.length) out.extents.push_back({*volume.offset, *volume.length});
    out.mounts = volume.mounts;
    return out;
}

}  // namespace

VolumeDiscovery enumerateSourceVolumes(std::int32_t driveNumber, const platform::DriveRoots& roots) {
    if (driveNumber < 0) throw ToolError("physical drive number must be non-negative");
    VolumeDiscovery discovery;
    const auto device = driveDevicePath(driveNumber, roots);
    if (device.empty()) {
        discovery.discoveryComplete = false;
        discovery.notes.push_back("drive " + std::to_string(driveNumber) + " is not present");
        return discovery;
    }
    auto listing = platform::listDiskVolumes(roots, device.filename().string());
    discovery.discoveryComplete = listing.complete;
    discovery.notes = std::move(listing.notes);

    if (isOpticalOrFloppy(driveNumber)) {
        // The medium is the one volume, named by the drive; its mounts are kept so that it can
        // be taken offline.
        DiscoveredVolume volume;
        volume.volume = core::pathToUtf8(device);
        for (const auto& found : listing.volumes) {
            auto copy = discovered(found);
            for (auto& mount : copy.mounts) volume.mounts.push_back(std::move(mount));
            for (auto& path : copy.mountPaths) volume.mountPaths.push_back(std::move(path));
        }
        discovery.volumes.push_back(std::move(volume));
        return discovery;
    }
    for (const auto& volume : listing.volumes) discovery.volumes.push_back(discovered(volume));
    return discovery;
}

}  // namespace ovl::sources
