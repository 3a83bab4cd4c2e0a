// The files that lost bytes to a drive capture's unreadable regions, found by asking the
// running system where each file of the drive's mounted volumes lies on the disk. A best-effort
// report: volumes that cannot be mapped, files the walk cannot reach and files whose extents the
// filesystem does not report are missed, never guessed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/drive_facts.h"
#include "sources/bad_region.h"

namespace ovl::capture {

// One extent of a volume of the disk.
struct VolumeDiskExtent {
    std::string volume_name;        // the volume's device node, "/dev/sdb1"
    std::string mount_path;         // where its filesystem is mounted; empty when it is not
    std::uint64_t disk_offset = 0;  // bytes from the start of the disk
    std::uint64_t length = 0;
    std::uint64_t cluster_size = 0;  // the filesystem's block size; 0 when unknown
    std::uint64_t device_id = 0;     // the device id its files report; 0 when unknown
    std::string skip_reason;         // why its files cannot be mapped to the disk; empty when they can
};

// One file that lost bytes.
struct AffectedFile {
    std::string volume;                       // the mount path that was scanned
    std::string path;                         // relative to it with '/' separators; the full path when that fails
    std::uint64_t file_size = 0;              // all ones when it could not be read
    std::vector<sources::BadRegion> regions;  // the file's bytes on the disk that lie in unreadable regions,
                                              // ascending and disjoint, so their lengths add up to its bad bytes
};

// Where a file's data lies: {disk offset, length} runs for a volume that starts at
// `volumeOffset` on the disk; empty when unknown.
using FileRunsFunction = std::function<std::vector<sources::BadRegion>(
    const std::filesystem::path& file, std::uint64_t volumeOffset, std::uint64_t clusterSize)>;

// The affected files of the drive's volumes, volumes in listing order, files in walk order.
// Logs each volume it scans or skips, and warns when the drive has no volumes.
std::vector<AffectedFile> findFilesAffectedByReadErrors(std::int32_t driveNumber,
                                                        const std::vector<sources::BadRegion>& regions,
                                                        const platform::DriveRoots& roots = {});

// The drive's volumes with where each lies and where it is mounted.
std::vector<VolumeDiskExtent> diskVolumeExtents(std::int32_t driveNumber, const platform::DriveRoots& roots = {});

// Appends the affected files of one mapped volume; does nothing for a volume that cannot be
// mapped. `runs` is where file positions come from (the filesystem itself by default).
void scanVolumeForAffectedFiles(const VolumeDiskExtent& extent, const std::vector<sources::BadRegion>& regions,
                                std::vector<AffectedFile>& out, const FileRunsFunction& runs = {});

// The file's allocated runs as disk ranges; empty when unknown (cluster size 0, no access, a
// filesystem that does not say).
std::vector<sources::BadRegion> fileRetrievalPointers(const std::filesystem::path& file, std::uint64_t volumeOffset,
                                                      std::uint64_t clusterSize);

// The regions that share at least one byte with [offset, offset + length), in input order.
std::vector<sources::BadRegion> overlappingRegions(std::uint64_t offset, std::uint64_t length,
                                                   const std::vector<sources::BadRegion>& regions);

// The bytes that lie both in some run and in some region, ascending and disjoint.
std::vector<sources::BadRegion> intersectRegions(const std::vector<sources::BadRegion>& runs,
                                                 const std::vector<sources::BadRegion>& regions);

}  // namespace ovl::capture
