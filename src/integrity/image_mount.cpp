#include "integrity/image_mount.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "archive/path_containment.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "fs/exfat/exfat_geometry.h"
#include "fs/fat/fat_geometry.h"
#include "fs/ntfs/ntfs_boot_sector.h"
#include "integrity/raw_image_extraction.h"
#include "integrity/salvage_report.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/host.h"
#include "platform/known_folders.h"
#include "platform/system_failure.h"
#include "sources/vhd_footer.h"

namespace ovl::integrity {
namespace {

constexpr const char* kMountFolderName = "ostr-drive-vale";
constexpr const char* kTemporaryPrefix = "ovl-mount-";
constexpr auto kPartitionWait = std::chrono::seconds(5);
constexpr auto kPartitionPoll = std::chrono::milliseconds(250);

MountResult& mountResult() {
    static MountResult result;
    return result;
}

[[noreturn]] void throwLoopFailure(const platform::LoopOutcome& outcome) {
    throw ToolError(platform::describeSystemFailure(outcome.operation, outcome.error));
}

// A new mount temporary, created so that nothing already in the folder (a planted link
// included) is opened in its place.
std::filesystem::path createMountTemporary(const std::filesystem::path& folder, platform::FileHandle& file) {
    std::random_device device;
    std::mt19937_64 generator(device());
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path path = folder / mountTemporaryName(generator());
        const int error = platform::createExclusiveReadWrite(path, file);
        if (error == 0) return path;
        if (error != EEXIST || attempt >= 8) {
            platform::throwSystemError(error, "cannot create mount temporary " + core::pathToUtf8(path));
        }
    }
}

void appendVhdFooter(int descriptor, const std::filesystem::path& path, std::uint64_t imageBytes) {
    std::array<std::uint8_t, 16> uniqueId{};
    platform::fillRandom(uniqueId.data(), uniqueId.size());
    const auto footer = sources::fixedVhdFooter(
        imageBytes, sources::vhdTimestamp(static_cast<std::int64_t>(std::time(nullptr))), uniqueId);
    const int error = platform::writeAll(descriptor, footer.data(), footer.size(), footer.size());
    if (error == platform::zeroByteWrite) throw ToolError("failed to write VHD footer: " + core::pathToUtf8(path));
    if (error != 0) platform::throwSystemError(error, "failed to write VHD footer: " + core::pathToUtf8(path));
}

void removeIncomplete(const std::filesystem::path& path) {
    const int error = platform::removeFile(path);
    if (error != 0) {
        core::logWarn("failed to remove incomplete temp VHD " + core::pathToUtf8(path) + ": " +
                      platform::formatSystemErrorText(error));
    }
}

// The gaps file a salvaging mount wrote beside its temporary goes with it.
void removeGapsFile(const std::filesystem::path& vhdPath) {
    const std::filesystem::path gaps = salvageGapsPath(vhdPath);
    platform::FileStatus status;
    const int error = platform::fileStatus(gaps, status);
    if (error == ENOENT || error == ENOTDIR || (error == 0 && status.kind == platform::FileStatus::Kind::missing)) {
        return;
    }
    const int removed = platform::removeFile(gaps);
    if (removed == 0) {
        core::logInfo("Removed salvage gaps file " + core::pathToUtf8(gaps));
    } else {
        core::logWarn("failed to remove salvage gaps file " + core::pathToUtf8(gaps) + ": " +
                      platform::formatSystemErrorText(removed));
    }
}

// Whether the image's first sectors start no partition map at all, as on an ISO 9660 or UDF disc
// or a volume written over the whole disk: the device is then the volume, and no partitions will
// appear. That is the case when the first sector carries no boot signature and the second no GPT
// header (nor the two an Apple map), when the signature ends the boot sector of a filesystem that
// keeps its own there (FAT, exFAT, NTFS), which starts no map either, or an MBR none of whose
// entries is in use; browse lists such an
// image as one volume alike. Only those signatures are looked at: mount runs as root, and no
// parser reads the image's bytes there. Anything else, or sectors that cannot be read, leaves the
// answer to the system's partition scan.
bool hasNoPartitionTable(int descriptor, std::uint64_t imageBytes) {
    constexpr std::size_t kSector = 512;  // as the loop device shows the image to the system's scan
    std::vector<std::uint8_t> head(2 * kSector);
    std::size_t got = 0;
    if (imageBytes < head.size() || platform::readAt(descriptor, 0, head.data(), head.size(), got) != 0 ||
        got != head.size()) {
        return false;
    }
    if (std::memcmp(head.data() + kSector, "EFI PART", 8) == 0) return false;
    if (head[0] == 'E' && head[1] == 'R' && head[kSector] == 'P' && head[kSector + 1] == 'M') return false;
    if (head[510] != 0x55 || head[511] != 0xAA) return true;
    head.resize(kSector);
    if (fs::fat::isFatBootSector(head) || fs::exfat::hasExfatName(head) || fs::ntfs::hasNtfsIdentifier(head)) {
        return true;
    }
    // An MBR whose four entries are all unused (type 0) lists nothing the scan could find.
    for (std::size_t entry = 446; entry < 510; entry += 16) {
        if (head[entry + 4] != 0) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

}  // namespace

const MountResult& lastMountResult() { return mountResult(); }

std::filesystem::path defaultMountFolder() { return platform::temporaryDirectory() / kMountFolderName; }

std::string mountTemporaryName(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    do {
        hex.insert(hex.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return kTemporaryPrefix + hex + ".vhd";
}

bool isMountTemporaryName(const std::filesystem::path& path) {
    const std::string name = core::pathToUtf8(path.filename());
    return path.extension() == ".vhd" && name.size() >= 10 && name.rfind(kTemporaryPrefix, 0) == 0;
}

std::string mountArchive(const std::filesystem::path& archiveDir, const std::filesystem::path& tempDir, bool salvage,
                         platform::LoopDeviceBackend& loops) {
    // The image and its gaps file inside the archive would be files its checksum list does not
    // know: refused before anything is made there.
    if (!tempDir.empty() && archive::liesWithin(tempDir, archiveDir)) {
        throw ToolError("mount folder lies inside the archive directory: " + core::pathToUtf8(tempDir));
    }
    std::filesystem::path folder = tempDir;
    std::optional<core::OutputFolder> made;
    if (folder.empty()) {
        // Root creates a file with a fixed folder name in a shared /tmp: the folder must be its own.
        folder = platform::ensurePrivateFolder(defaultMountFolder(), "mount folder");
    } else {
        made.emplace(folder, core::OutputFolder::Existing::neverLinked, "--temp");
    }
    platform::FileHandle file;
    const std::filesystem::path vhdPath = createMountTemporary(folder, file);
    const std::string vhdText = core::pathToUtf8(vhdPath);
    platform::LoopOutcome attached;
    std::uint64_t imageBytes = 0;
    try {
        SalvageReport report;
        imageBytes = writeRawImage(archiveDir, vhdPath, file.get(), salvage ? &report : nullptr);
        appendVhdFooter(file.get(), vhdPath, imageBytes);
        // The descriptor that wrote the file is the one attached: the name is never looked up again.
        attached = loops.attachReadOnly(file.get(), imageBytes, vhdText);
        if (attached.error != 0) throwLoopFailure(attached);
    } catch (...) {
        file.close();
        removeIncomplete(vhdPath);
        if (salvage) removeGapsFile(vhdPath);
        throw;
    }
    const bool wholeDevice = hasNoPartitionTable(file.get(), imageBytes);
    file.close();

    MountResult& result = mountResult();
    result = MountResult{};
    result.device = attached.device;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        result.mount_points = loops.partitions(attached.device);
        if (!result.mount_points.empty() || wholeDevice ||
            std::chrono::steady_clock::now() - started >= kPartitionWait) {
            break;
        }
        std::this_thread::sleep_for(kPartitionPoll);
    }
    core::logInfo("Mounted archive as read-only virtual disk: " + vhdText + " (" + attached.device + ")");
    if (!result.mount_points.empty()) {
        core::logInfo("Available read-only at " + joined(result.mount_points));
    } else if (wholeDevice) {
        core::logInfo("The image has no partition table; the whole device " + attached.device + " is its volume.");
    } else {
        core::logInfo("The system had not found partitions on " + attached.device + " yet; lsblk " + attached.device +
                      " will show it.");
    }
    return vhdText;
}

void unmountArchive(const std::filesystem::path& vhdPath, platform::LoopDeviceBackend& loops) {
    const std::string vhdText = core::pathToUtf8(vhdPath);
    // mount attaches the image without its footer: that size tells its attachment from any other
    // of the same file, which is left to whoever made it.
    platform::FileStatus vhd;
    const bool sized =
        platform::fileStatusFollowingLinks(vhdPath, vhd) == 0 && vhd.kind == platform::FileStatus::Kind::regular;
    const std::uint64_t imageBytes =
        sized && vhd.size > sources::kVhdFooterSize ? vhd.size - sources::kVhdFooterSize : 0;
    const platform::LoopOutcome detached = loops.detachFile(vhdPath, imageBytes);
    // The other devices of the file are named whatever the outcome: their user should know that
    // the file is still attached after this run.
    const std::string othersLeftAlone =
        detached.leftAlone.empty()
            ? std::string()
            : "; " + joined(detached.leftAlone) + " reads it as attached by another program and is left alone";
    if (detached.error == ENXIO && detached.device.empty()) {
        if (detached.leftAlone.empty()) throw ToolError("no loop device is attached to " + vhdText);
        throw ToolError("mount attached no loop device to " + vhdText + othersLeftAlone);
    }
    if (detached.error == EBUSY && !detached.usedBy.empty()) {
        throw ToolError("loop device " + detached.device + " of " + vhdText + " is in use (" + detached.usedBy +
                        "); it stays attached: unmount or close what uses it, then run unmount again");
    }
    if (detached.error != 0) throwLoopFailure(detached);
    core::logInfo("Detached " + vhdText + othersLeftAlone);
    if (!isMountTemporaryName(vhdPath)) return;
    const int error = platform::removeFile(vhdPath);
    if (error == 0) {
        core::logInfo("Removed temp VHD file " + vhdText);
    } else {
        core::logWarn("Detached VHD but failed to remove temp file " + vhdText + ": " +
                      platform::formatSystemErrorText(error));
    }
    removeGapsFile(vhdPath);
}

}  // namespace ovl::integrity
