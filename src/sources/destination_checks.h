// Vetting a capture's destination before the archive folder is made: which disk it lives on (an
// archive on the drive being captured changes that drive and dies with it), whether a file can
// really be written there, whether the free space covers a conservative estimate of the archive,
// and whether the filesystem limits the size of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive_facts.h"

namespace ovl::sources {

struct DestinationFacts {
    std::filesystem::path path;              // as given
    std::vector<std::uint32_t> diskNumbers;  // drive numbers under the destination's volume
    bool diskKnown = false;                  // diskNumbers was determined and is not empty
    bool remote = false;                     // a network filesystem
    bool sharesDiskWithSource = false;
    bool writable = false;   // the write probe succeeded
    std::string writeError;  // the failed probe step; empty when none
    bool freeSpaceKnown = false;
    std::uint64_t freeBytes = 0;  // available to the caller
    std::uint64_t totalBytes = 0;
    std::string filesystem;           // the type the mount table names ("ext4", "vfat")
    std::uint64_t fileSizeLimit = 0;  // largest possible file; 0 when no limit is known
    bool chunkTooLarge = false;
    std::uint64_t estimatedArchiveBytes = 0;  // conservative size of what is still to be written
    bool estimateKnown = false;
};

struct DestinationFinding {
    std::string code;
    bool advisory = false;  // true: warn only; false: blocking
    std::string detail;
};

// The refusal of an archive folder path that already exists: the fields of a porcelain problem.
struct ArchiveDirectoryRefusal {
    std::string code;
    std::string title;
    std::string detail;
    std::vector<std::string> steps;
    bool refused = false;
};

struct DestinationEnvironment {
    platform::DriveRoots roots;  // sysfs, /dev and the mount table
};

// Gathers the facts for a destination. sourceDrive is negative when the source is not a drive;
// bytesToCapture 0 when unknown. Never throws for an unusable destination: what cannot be
// learned stays unknown.
DestinationFacts estimateDestinationSpace(const std::filesystem::path& destination, std::int32_t sourceDrive,
                                          std::uint64_t bytesToCapture, std::int32_t par2Percent,
                                          std::uint64_t chunkSize);
DestinationFacts estimateDestinationSpace(const std::filesystem::path& destination, std::int32_t sourceDrive,
                                          std::uint64_t bytesToCapture, std::int32_t par2Percent,
                                          std::uint64_t chunkSize, const DestinationEnvironment& environment);

// bytes + bytes × P / 100 with P clamped to 0..1000, in integer arithmetic that cannot overflow
// before the sum; no credit for compression.
std::uint64_t estimateArchiveBytes(std::uint64_t bytesToCapture, std::int32_t par2Percent);

// The findings, in their fixed order: destination-on-source, destination-not-writable,
// destination-space, destination-chunk-too-large or destination-file-size-limit,
// destination-disk-unknown, destination-space-unknown.
std::vector<DestinationFinding> destinationPreflight(const DestinationFacts& facts);

// Refuses a path that exists in any form (folder, file, link); throws the standard filesystem
// error when its status cannot be read for another reason than its absence.
ArchiveDirectoryRefusal refuseExistingArchiveDirectory(const std::filesystem::path& archiveDirectory);

// The path made absolute, or its nearest ancestor that exists (which may be a file); empty when
// none does.
std::filesystem::path nearestExistingDirectory(const std::filesystem::path& path);

// Fills the volume facts (filesystem, remote, space), the disk numbers (not for a remote
// destination) and the write probe's outcome, in this order; `nearest` is the destination's
// nearest existing path.
void checkArchiveDestination(const std::filesystem::path& nearest, const std::filesystem::path& destination,
                             DestinationFacts& facts, const DestinationEnvironment& environment = {});

// The mount point of the filesystem that holds the path; empty when it cannot be found.
std::filesystem::path volumePathOf(const std::filesystem::path& path, const platform::DriveRoots& roots = {});

}  // namespace ovl::sources
