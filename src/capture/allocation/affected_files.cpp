#include "capture/allocation/affected_files.h"

#include <algorithm>
#include <system_error>

#include "core/control.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/file_extent_map.h"
#include "platform/folder_boundary.h"
#include "platform/sysfs.h"
#include "sources/region_union.h"
#include "sources/source_volumes.h"

namespace ovl::capture {
namespace {

// Extents of one file beyond this are not looked at (8 MiB of answers).
constexpr std::size_t maxExtentsPerFile = 262144;
// Entries walked between two looks at the cancel request.
constexpr std::uint64_t entriesPerCancelCheck = 256;

// Filesystems whose extent positions are byte offsets on the one block device they are
// mounted from. Others (btrfs, zfs, bcachefs) report positions in an address space of their
// own, which would name the wrong files.
bool reportsDevicePositions(const std::string& fsType) {
    static const char* const known[] = {"ext2",  "ext3",  "ext4",    "xfs",  "vfat", "msdos",
                                        "exfat", "ntfs3", "hfsplus", "f2fs", "jfs"};
    return std::find_if(std::begin(known), std::end(known), [&](const char* name) { return fsType == name; }) !=
           std::end(known);
}

// The bytes in both lists, each ascending and merged (as unionOfRegions gives them).
std::vector<sources::BadRegion> intersectNormalized(const std::vector<sources::BadRegion>& a,
                                                    const std::vector<sources::BadRegion>& b) {
    std::vector<sources::BadRegion> out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::uint64_t start = std::max(a[i].offset, b[j].offset);
        const std::uint64_t end = std::min(sources::regionEnd(a[i]), sources::regionEnd(b[j]));
        if (start < end) out.push_back({start, end - start});
        if (sources::regionEnd(a[i]) < sources::regionEnd(b[j]))
            ++i;
        else
            ++j;
    }
    return out;
}

std::string relativeFilePath(const std::filesystem::path& file, const std::filesystem::path& mountPath) {
    std::error_code error;
    const std::filesystem::path canonicalFile = std::filesystem::weakly_canonical(file, error);
    if (error) return core::pathToUtf8(file);
    const std::filesystem::path canonicalMount = std::filesystem::weakly_canonical(mountPath, error);
    if (error) return core::pathToUtf8(file);
    const std::filesystem::path relative = canonicalFile.lexically_relative(canonicalMount);
    if (relative.empty()) return core::pathToUtf8(file);
    return core::portablePathText(relative);
}

// The mount of the volume's own device (not of a device stacked on it), preferring one that
// shows the whole filesystem; null when there is none.
const platform::MountEntry* directMount(const sources::DiscoveredVolume& volume, const platform::DriveRoots& roots) {
    const std::string name = std::filesystem::path(volume.volume).filename().string();
    const platform::MountEntry* found = nullptr;
    for (const auto& mount : volume.mounts) {
        const auto directory = platform::blockDirectoryOfMount(roots, mount);
        const auto device = directory ? platform::resolveSysfsPath(*directory) : std::nullopt;
        if (!device || device->filename().string() != name) continue;
        if (mount.root == "/") return &mount;
        if (found == nullptr) found = &mount;
    }
    return found;
}

}  // namespace

std::vector<sources::BadRegion> overlappingRegions(std::uint64_t offset, std::uint64_t length,
                                                   const std::vector<sources::BadRegion>& regions) {
    std::vector<sources::BadRegion> out;
    const std::uint64_t end = sources::regionEnd({offset, length});
    for (const auto& region : regions) {
        if (region.offset < end && offset < sources::regionEnd(region)) out.push_back(region);
    }
    return out;
}

std::vector<sources::BadRegion> intersectRegions(const std::vector<sources::BadRegion>& runs,
                                                 const std::vector<sources::BadRegion>& regions) {
    return intersectNormalized(sources::unionOfRegions(runs), sources::unionOfRegions(regions));
}

std::vector<sources::BadRegion> fileRetrievalPointers(const std::filesystem::path& file, std::uint64_t volumeOffset,
                                                      std::uint64_t clusterSize) {
    std::vector<sources::BadRegion> runs;
    if (clusterSize == 0) return runs;
    const auto map = platform::readFileExtentMap(file, maxExtentsPerFile);
    for (const auto& extent : map.extents) {
        if (!extent.located || extent.length == 0) continue;
        if (extent.physical > UINT64_MAX - volumeOffset) continue;
        runs.push_back({volumeOffset + extent.physical, extent.length});
    }
    return runs;
}

std::vector<VolumeDiskExtent> diskVolumeExtents(std::int32_t driveNumber, const platform::DriveRoots& roots) {
    std::vector<VolumeDiskExtent> out;
    if (driveNumber < 0) return out;
    const sources::VolumeDiscovery discovery = sources::enumerateSourceVolumes(driveNumber, roots);
    for (const auto& volume : discovery.volumes) {
        VolumeDiskExtent extent;
        extent.volume_name = volume.volume;
        const platform::MountEntry* mount = directMount(volume, roots);
        if (mount != nullptr) {
            extent.mount_path = mount->mountPoint;
            extent.device_id = platform::blockDeviceId(mount->major, mount->minor);
        }
        if (volume.extents.empty()) {
            extent.skip_reason = "its position on the disk is not known";
        } else if (volume.spansMultipleDisks) {
            extent.skip_reason = "it spans more than one disk";
        } else if (mount == nullptr && !volume.mounts.empty()) {
            extent.skip_reason = "it is mounted only through " + volume.mounts.front().source +
                                 ", whose positions cannot be traced to the disk";
        } else if (mount == nullptr) {
            extent.skip_reason = "it is not mounted";
        } else if (!reportsDevicePositions(mount->fsType)) {
            extent.skip_reason = "its filesystem (" + mount->fsType + ") does not report positions on the disk";
        } else {
            extent.cluster_size = platform::fileSystemBlockSize(mount->mountPoint).value_or(0);
            if (extent.cluster_size == 0) extent.skip_reason = "its block size cannot be read";
        }
        if (volume.extents.empty()) {
            out.push_back(extent);
            continue;
        }
        for (const auto& piece : volume.extents) {
            VolumeDiskExtent copy = extent;
            copy.disk_offset = piece.offset;
            copy.length = piece.length;
            out.push_back(std::move(copy));
        }
    }
    return out;
}

void scanVolumeForAffectedFiles(const VolumeDiskExtent& extent, const std::vector<sources::BadRegion>& regions,
                                std::vector<AffectedFile>& out, const FileRunsFunction& runs) {
    if (extent.mount_path.empty() || extent.cluster_size == 0 || !extent.skip_reason.empty()) return;
    const std::filesystem::path mountPath = core::pathFromUtf8(extent.mount_path);
    const auto rootDevice = platform::fileSystemDeviceId(mountPath);
    if (!rootDevice || (extent.device_id != 0 && *rootDevice != extent.device_id)) {
        core::logWarn("Skipping " + extent.mount_path + ": the filesystem found there is not " + extent.volume_name);
        return;
    }
    const FileRunsFunction& runsOf = runs ? runs : FileRunsFunction(fileRetrievalPointers);
    // Only the bad regions that touch this volume can hit its files.
    const auto relevant = intersectRegions({{extent.disk_offset, extent.length}}, regions);
    if (relevant.empty()) return;

    std::error_code error;
    std::filesystem::recursive_directory_iterator it(mountPath,
                                                     std::filesystem::directory_options::skip_permission_denied, error);
    std::uint64_t walked = 0;
    // Reading a failing disk's directories may fail part-way; what was found stays in the report.
    const auto stopOnError = [&] {
        if (!error) return false;
        core::logWarn("Stopped scanning " + extent.mount_path +
                      " for files affected by read errors: " + error.message());
        return true;
    };
    if (stopOnError()) return;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error), ++walked) {
        if (stopOnError()) return;
        if (walked % entriesPerCancelCheck == 0) core::throwIfCancelled("the search for files affected by read errors");
        const std::filesystem::directory_entry& entry = *it;
        std::error_code statusError;
        const std::filesystem::file_status status = entry.status(statusError);
        if (statusError) continue;
        if (std::filesystem::is_directory(status)) {
            // Another filesystem mounted inside this one has positions of its own device. The
            // capture's own archive folder, written onto the source, holds none of the drive's
            // files, and nothing planted in it is looked at.
            if (platform::isInsideBoundary(entry.path()) || platform::fileSystemDeviceId(entry.path()) != rootDevice) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!std::filesystem::is_regular_file(status)) continue;
        if (platform::fileSystemDeviceId(entry.path()) != rootDevice) continue;

        // `relevant` is merged once above; a dying disk can have thousands of regions.
        const auto hits = intersectNormalized(
            sources::unionOfRegions(runsOf(entry.path(), extent.disk_offset, extent.cluster_size)), relevant);
        if (hits.empty()) continue;
        AffectedFile file;
        file.volume = extent.mount_path;
        file.path = relativeFilePath(entry.path(), mountPath);
        std::error_code sizeError;
        file.file_size = entry.file_size(sizeError);
        if (sizeError) file.file_size = UINT64_MAX;
        file.regions = hits;
        out.push_back(std::move(file));
    }
    stopOnError();
}

std::vector<AffectedFile> findFilesAffectedByReadErrors(std::int32_t driveNumber,
                                                        const std::vector<sources::BadRegion>& regions,
                                                        const platform::DriveRoots& roots) {
    std::vector<AffectedFile> out;
    if (regions.empty()) return out;
    const auto extents = diskVolumeExtents(driveNumber, roots);
    const bool anyMounted =
        std::any_of(extents.begin(), extents.end(), [](const VolumeDiskExtent& e) { return !e.mount_path.empty(); });
    if (!anyMounted) {
        core::logWarn("no mounted volumes found on PhysicalDrive" + std::to_string(driveNumber) +
                      " \u2014 cannot map bad regions to files");
        return out;
    }
    for (const auto& extent : extents) {
        if (!extent.skip_reason.empty()) {
            core::logInfo("Not scanning " + extent.volume_name +
                          " for files affected by read errors: " + extent.skip_reason);
            continue;
        }
        core::logInfo("Scanning " + extent.mount_path + " for files affected by read errors...");
        scanVolumeForAffectedFiles(extent, regions, out);
    }
    return out;
}

}  // namespace ovl::capture
