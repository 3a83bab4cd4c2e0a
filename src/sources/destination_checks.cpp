/*
 * Collects what can be learned about the place an archive would be written to and turns it into a
 * list of findings. estimateDestinationSpace drives the work: it climbs to the nearest existing
 * path, then has checkArchiveDestination read the mount table once and fill one shared
 * DestinationFacts in steps, the volume first, then the disk numbers, then the write probe. That
 * order matters because the disk lookup depends on whether the volume is remote.
 * destinationPreflight works from those facts alone and does no file access, so a step that
 * learned nothing shows up as a default value there. refuseExistingArchiveDirectory stands apart
 * and looks only at the path of the archive folder.
 */
#include "sources/destination_checks.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/filesystem_kinds.h"
#include "platform/folder_boundary.h"
#include "platform/mount_info.h"
#include "platform/path_resolution.h"
#include "platform/process_id.h"
#include "platform/volume_space.h"
#include "platform/write_probe.h"
#include "sources/drive_enumeration.h"

namespace ovl::sources {
namespace {

// The 11 letters of the product name and a zero byte.
constexpr std::string_view probeBytes{"ostrandvale\0", 12};

// Compares against max - b because a + b could wrap before it is tested; a sum that would not fit
// becomes the maximum, so an estimate can only come out too large and never small by wrapping.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The division finds the overflow before the product is formed, and the test for zero comes first
// because it guards that division.
std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// A link may sit on one filesystem and point into another, so mounts are looked up by the resolved
// path. If resolving fails, the path is used as given, and the error is not passed on.
std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = platform::canonicalPath(path, ec);
    return ec ? path : resolved;
}

// The mount entry and the free space are looked up independently: either may be missing while the
// other is filled in. Without a mount entry the filesystem name and the limit keep their defaults,
// and a limit of 0 means none is known.
void describeDestinationVolume(const std::filesystem::path& nearest, const std::vector<platform::MountEntry>& table,
                               DestinationFacts& facts) {
    if (const auto* mount = platform::mountContaining(table, resolvedPath(nearest))) {
        facts.remote = platform::isRemoteFilesystem(mount->fsType);
        facts.filesystem = mount->fsType;
        facts.fileSizeLimit = platform::filesystemFileSizeLimit(mount->fsType);
    }
    if (const auto space = platform::volumeSpace(nearest)) {
        facts.freeSpaceKnown = true;
        facts.freeBytes = space->freeBytes;
        facts.totalBytes = space->totalBytes;
    }
}

// Goes from the mount to its block directory, from there to the whole disks beneath it, and from
// each disk to its drive number. Each early return leaves diskKnown false, which
// destinationPreflight reports as an advisory instead of taking the disk to be a different one
// from the source.
void destinationDiskNumbers(const std::filesystem::path& nearest, const std::vector<platform::MountEntry>& table,
                            const platform::DriveRoots& roots, DestinationFacts& facts) {
    const auto* mount = platform::mountContaining(table, resolvedPath(nearest));
    if (mount == nullptr) return;
    const auto block = platform::blockDirectoryOfMount(roots, *mount);
    if (!block) return;
    const auto disks = platform::wholeDisksUnder(roots, *block);
    if (!disks) return;
    for (const auto& disk : *disks) {
        const auto number = driveNumberOfDisk(disk, roots);
        if (!number) continue;
        // The cast loses nothing, since driveNumberOfDisk gives no negative numbers: they start at
        // 0 for disks, 1000000 for optical and 2000000 for floppy drives.
        const auto value = static_cast<std::uint32_t>(*number);
        if (std::find(facts.diskNumbers.begin(), facts.diskNumbers.end(), value) == facts.diskNumbers.end()) {
            facts.diskNumbers.push_back(value);
        }
    }
    facts.diskKnown = !facts.diskNumbers.empty();
}

// Tests by writing a real file, because a mount entry or permission bits alone do not prove that a
// write will succeed. The outcome is either writable set to true or a reason in writeError.
void probeDestinationWritable(const std::filesystem::path& destination, DestinationFacts& facts) {
    std::filesystem::path directory = destination;
    platform::FileStatus status;
    // The return code is not used here because the folder test below asks again for whichever
    // directory is finally chosen.
    platform::fileStatusFollowingLinks(destination, status);
    if (status.kind == platform::FileStatus::Kind::missing) directory = nearestExistingDirectory(destination);
    // Catches three cases: no existing ancestor at all, a status that cannot be read, and a path
    // that is not a folder, such as a destination whose nearest existing ancestor is a file. The
    // empty test must come first so that no status is asked for an empty path.
    if (directory.empty() || platform::fileStatusFollowingLinks(directory, status) != 0 ||
        status.kind != platform::FileStatus::Kind::folder) {
        facts.writeError = "destination is not an existing directory: " + core::pathToUtf8(destination);
        return;
    }
    // The process id in the name keeps two processes probing the same folder from using the same
    // file.
    const auto probe =
        directory / (".ostrandvale-write-probe-" + std::to_string(platform::currentProcessId()) + ".tmp");
    // The outcome is examined in the order the steps happen, so writeError holds the first one
    // that failed. A short write carries no error code and is therefore found by its count, for
    // example "only 5 of 12 bytes could be written". The flush counts too, since a system may
    // accept data into its cache and fail only when storing it.
    const auto outcome = platform::writeProbeFile(probe, probeBytes);
    if (outcome.createError != 0) {
        facts.writeError = platform::formatSystemError(outcome.createError);
    } else if (outcome.writeError != 0) {
        facts.writeError = platform::formatSystemError(outcome.writeError);
    } else if (outcome.written != probeBytes.size()) {
        facts.writeError = "only " + std::to_string(outcome.written) + " of " + std::to_string(probeBytes.size()) +
                           " bytes could be written";
    } else if (outcome.flushError != 0) {
        facts.writeError = platform::formatSystemError(outcome.flushError);
    } else {
        facts.writable = true;
    }
}

}  // namespace

// Multiplies whole hundreds and the remainder separately, so the percentage does not overflow
// early and the remainder is not lost. For 1050 bytes at 15 percent: 10 * 15 = 150, plus 50 * 15 /
// 100 = 7, gives 157 and a total of 1207. The remainder term is at most 99 * 1000 and needs no
// saturation.
std::uint64_t estimateArchiveBytes(std::uint64_t bytesToCapture, std::int32_t par2Percent) {
    // Clamping comes before the cast, as a negative percentage would otherwise turn into a huge
    // unsigned number.
    const auto p = static_cast<std::uint64_t>(std::clamp<std::int32_t>(par2Percent, 0, 1000));
    const std::uint64_t recovery =
        saturatingAdd(saturatingMultiply(bytesToCapture / 100, p), (bytesToCapture % 100) * p / 100);
    return saturatingAdd(bytesToCapture, recovery);
}

// Climbs one parent at a time: for /data/a/b where just /data exists, it tries /data/a/b, /data/a
// and then /data. A status that cannot be read is treated like a missing entry, and the climb goes
// on.
std::filesystem::path nearestExistingDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path current = std::filesystem::absolute(path, ec);
    if (ec) current = path;
    while (!current.empty()) {
        platform::FileStatus status;
        if (platform::fileStatusFollowingLinks(current, status) == 0 &&
            status.kind != platform::FileStatus::Kind::missing)
            return current;
        const auto parent = current.parent_path();
        // The root is its own parent, so without this test the loop would not end when even the
        // root gives no status.
        if (parent == current) return {};
        current = parent;
    }
    return {};
}

void checkArchiveDestination(const std::filesystem::path& nearest, const std::filesystem::path& destination,
                             DestinationFacts& facts, const DestinationEnvironment& environment) {
    const auto table = platform::readMountInfo(environment.roots.mountInfo);
    describeDestinationVolume(nearest, table, facts);
    // Needs facts.remote from the call above. A network share has no local block device to trace,
    // so its disk stays unknown.
    if (!facts.remote) destinationDiskNumbers(nearest, table, environment.roots, facts);
    probeDestinationWritable(destination, facts);
}

// Reads the mount table afresh on each call, so the answer reflects the mounts of that moment.
std::filesystem::path volumePathOf(const std::filesystem::path& path, const platform::DriveRoots& roots) {
    const auto table = platform::readMountInfo(roots.mountInfo);
    const auto* mount = platform::mountContaining(table, resolvedPath(path));
    return mount == nullptr ? std::filesystem::path() : std::filesystem::path(mount->mountPoint);
}

DestinationFacts estimateDestinationSpace(const std::filesystem::path& destination, std::int32_t sourceDrive,
                                          std::uint64_t bytesToCapture, std::int32_t par2Percent,
                                          std::uint64_t chunkSize) {
    return estimateDestinationSpace(destination, sourceDrive, bytesToCapture, par2Percent, chunkSize,
                                    DestinationEnvironment{});
}

DestinationFacts estimateDestinationSpace(const std::filesystem::path& destination, std::int32_t sourceDrive,
                                          std::uint64_t bytesToCapture, std::int32_t par2Percent,
                                          std::uint64_t chunkSize, const DestinationEnvironment& environment) {
    DestinationFacts facts;
    facts.path = destination;
    const auto nearest = nearestExistingDirectory(destination);
    // With nothing to examine the facts keep their defaults, from which destinationPreflight
    // reports an unwritable destination without a reason, an unknown disk and unknown free space.
    if (nearest.empty()) return facts;

    checkArchiveDestination(nearest, destination, facts, environment);

    // A negative sourceDrive means the source is not a drive and must not reach the cast, where -1
    // would become 4294967295. Both sides use the drive numbers of the enumeration, so equal
    // numbers mean the same drive.
    if (sourceDrive >= 0 && facts.diskKnown) {
        facts.sharesDiskWithSource = std::find(facts.diskNumbers.begin(), facts.diskNumbers.end(),
                                               static_cast<std::uint32_t>(sourceDrive)) != facts.diskNumbers.end();
    }
    // Zero stands for an unknown amount, so the estimate stays unknown and the space comparison is
    // skipped instead of passing against 0.
    if (bytesToCapture != 0) {
        facts.estimatedArchiveBytes = estimateArchiveBytes(bytesToCapture, par2Percent);
        facts.estimateKnown = true;
    }
    // Zero means unknown for both values, and a chunk exactly at the limit still fits. With a
    // limit of 4294967295 bytes, a chunk of 4294967296 is too large by one byte.
    facts.chunkTooLarge = facts.fileSizeLimit != 0 && chunkSize != 0 && chunkSize > facts.fileSizeLimit;
    return facts;
}

// The second value of each finding is the advisory flag, so false blocks and true warns. The tests
// are independent except for the two about file size, and one destination can yield several
// findings.
std::vector<DestinationFinding> destinationPreflight(const DestinationFacts& facts) {
    std::vector<DestinationFinding> findings;
    if (facts.sharesDiskWithSource) {
        findings.push_back({"destination-on-source", false,
                            "the destination is on the same physical disk as the source. The capture would write to "
                            "the drive it is reading, which changes the drive during capture, competes with it for "
                            "every read, and loses the archive along with the source if that drive fails"});
    }
    if (!facts.writable) {
        std::string detail = "the destination could not be written to";
        if (!facts.writeError.empty()) detail += ": " + facts.writeError;
        findings.push_back({"destination-not-writable", false, detail});
    }
    // Compares only when both numbers are known; unknown free space gets its own advisory at the
    // end. Free space equal to the estimate is enough.
    if (facts.estimateKnown && facts.freeSpaceKnown && facts.freeBytes < facts.estimatedArchiveBytes) {
        findings.push_back({"destination-space", false,
                            "free space " + core::formatByteSize(facts.freeBytes) +
                                " is below the conservative estimate " +
                                core::formatByteSize(facts.estimatedArchiveBytes) +
                                " for this capture. Compression will usually beat that estimate, but a drive full of "
                                "photographs or video will not, and running out mid-capture wastes the whole run"});
    }
    // The blocking and the advisory form exclude each other: a known limit gives the warning only
    // when the chunk size has not already broken it.
    if (facts.chunkTooLarge) {
        findings.push_back({"destination-chunk-too-large", false,
                            facts.filesystem + " limits one file to " + core::formatByteSize(facts.fileSizeLimit) +
                                ", which is smaller than this capture's chunk size. Chunks usually compress well "
                                "below their raw size, but an incompressible stretch of the source will not, and the "
                                "capture would fail partway through. Lower --chunk-size-gib or use an NTFS or exFAT "
                                "destination"});
    } else if (facts.fileSizeLimit != 0) {
        findings.push_back({"destination-file-size-limit", true,
                            facts.filesystem + " limits one file to " + core::formatByteSize(facts.fileSizeLimit) +
                                ". Capture fits within that, but extracting the whole image writes a single file the "
                                "size of the source drive, so that will need an NTFS or exFAT destination"});
    }
    if (!facts.diskKnown) {
        findings.push_back(
            {"destination-disk-unknown", true,
             facts.remote ? "NAS and other network destinations are supported, but Ostrandvale cannot tell which "
                            "physical disk holds this share. Confirm it is not the source drive shared back to this "
                            "machine"
                          : "Ostrandvale could not determine which physical disk holds the destination, so it cannot "
                            "confirm the destination is not the source drive. Confirm this yourself"});
    }
    if (!facts.freeSpaceKnown) {
        findings.push_back(
            {"destination-space-unknown", true, "free space at the destination could not be determined"});
    }
    return findings;
}

ArchiveDirectoryRefusal refuseExistingArchiveDirectory(const std::filesystem::path& archiveDirectory) {
    ArchiveDirectoryRefusal refusal;
    // Not following links: a link planted at the path, even a dangling one, is something there.
    platform::FileStatus status;
    const int error = platform::fileStatus(archiveDirectory, status);
    // Some part of the path leads through something that is not a folder, so nothing can exist at
    // the path itself and there is nothing to overwrite.
    if (error == ENOTDIR) return refusal;
    // With other errors, such as denied access, it is not known whether the path exists. Throwing
    // keeps that from being taken for a free path.
    if (error != 0) {
        throw std::filesystem::filesystem_error("exists", archiveDirectory,
                                                std::error_code(error, std::generic_category()));
    }
    if (status.kind == platform::FileStatus::Kind::missing) return refusal;
    refusal.refused = true;
    refusal.code = "archive-directory-already-exists";
    refusal.title = "The archive destination already exists";
    refusal.detail =
        "Ostrandvale will not overwrite or add files to the existing path: " + core::pathToUtf8(archiveDirectory);
    refusal.steps = {"Return to Create archive and enter a different Archive name, then try again.",
                     "Or choose a different Save location.",
                     "If the existing folder is an interrupted capture, open Archives and use Resume instead."};
    return refusal;
}

}  // namespace ovl::sources
