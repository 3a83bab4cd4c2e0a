/*
 * Chooses the advisory texts shown for a drive from the fields of its DriveInfo. driveWarnings
 * collects them in display order, calling mediaCaptureNote and flashRetentionNote and leaving out
 * their empty results. It reads the record only, so the notes are as accurate as the enumeration
 * that filled it.
 */
#include "sources/drive_notes.h"

namespace ovl::sources {

std::string mediaCaptureNote(const DriveInfo& drive) {
    // The media kind is tested before the removable flag, so a removable optical or floppy drive
    // gets its specific note instead of the general one.
    switch (drive.mediaKind) {
        case MediaKind::optical:
            return "Optical capture preserves the data sectors exposed by the drive. Audio tracks, "
                   "subchannels and copy protection are not preserved; use a specialist disc-imaging "
                   "tool for those.";
        case MediaKind::floppy:
            return "Floppy capture preserves the sectors exposed by the drive. Flux, unusual track "
                   "layouts and copy protection require specialist hardware.";
        default:
            break;
    }
    if (drive.removable) {
        return "Removable media is captured through the sectors exposed by its adapter. Audio tracks, "
               "copy protection and floppy flux are not preserved.";
    }
    return {};
}

std::string flashRetentionNote(bool isFlash, std::optional<std::uint32_t> enduranceUsedPercent) {
    if (!isFlash) return {};
    std::string note =
        "Flash memory keeps its contents only while it is powered from time to time. A consumer SSD, "
        "memory card or USB stick left unplugged can lose data within one to three years, sooner if it "
        "was heavily used or stored somewhere warm. Read it this year rather than later.";
    // This tests whether a value is present, not whether it is non-zero, so a reported 0 still
    // adds the sentence with 0%.
    if (enduranceUsedPercent) {
        // The NVMe percentage may go beyond 100, so values from 100 up get a fixed sentence
        // instead of a figure such as 130%.
        if (*enduranceUsedPercent < 100) {
            note +=
                " This drive reports " + std::to_string(*enduranceUsedPercent) + "% of its rated write endurance used.";
        } else {
            note +=
                " This drive reports all of its rated write endurance used, so its retention is at "
                "its shortest.";
        }
    }
    return note;
}

std::vector<std::string> driveWarnings(const DriveInfo& drive) {
    std::vector<std::string> notes;
    if (auto media = mediaCaptureNote(drive); !media.empty()) notes.push_back(std::move(media));
    if (drive.unresponsive) {
        notes.emplace_back(
            "device did not answer queries within the enumeration deadline; power-cycle or reconnect "
            "it before use \u2014 nothing reported for it is reliable");
        // Returning here leaves out the system, bus, flash and closing notes, which would rest on
        // fields the device did not confirm. The media note above has already been added.
        return notes;
    }
    // Must come before the isSystem test: that flag is set on every drive when the system disk is
    // unknown, so the other order would call each of them the system drive.
    if (drive.systemUnknown) {
        notes.emplace_back(
            "could not determine which drive hosts the running system (its mounts could not be traced "
            "to a disk) \u2014 every drive is treated as potentially the system drive until that clears");
    } else if (drive.isSystem) {
        notes.emplace_back(
            "system drive: live imaging may not be application-consistent; use --allow-system-drive "
            "only intentionally");
    } else if (!drive.systemElsewhere.empty()) {
        notes.emplace_back("the running system was not found on any drive (it runs from " + drive.systemElsewhere +
                           "), so no drive is flagged as the system drive");
    }
    if (drive.removable) {
        notes.emplace_back("removable drive: confirm power/cable stability before long archive runs");
    }
    // At most one bus note is added, and a recognised physical bus such as NVMe gets none here.
    if (drive.bus == "StorageSpaces") {
        notes.emplace_back(
            "Storage Spaces virtual disk: archive preserves the exposed virtual disk, not underlying "
            "pool members");
    } else if (drive.bus == "Virtual" || drive.bus == "FileBackedVirtual") {
        notes.emplace_back("virtual/file-backed disk: useful for tests; archive captures the exposed virtual disk");
    } else if (drive.bus.empty() || drive.bus == "Unknown") {
        notes.emplace_back("bus type unknown: confirm this is the intended disk before archiving");
    }
    // DriveInfo carries no endurance figure, so the note is requested without one and ends after
    // the general advice.
    if (auto flash = flashRetentionNote(drive.isFlash(), std::nullopt); !flash.empty()) {
        notes.push_back(std::move(flash));
    }
    notes.emplace_back(
        "BitLocker, dynamic disks, and unsupported filesystems are preserved as raw bytes; "
        "mounting/indexing may require unlocking/importing them first (for example cryptsetup for BitLocker, "
        "ldmtool for dynamic disks) or another OS/tool");
    return notes;
}

}  // namespace ovl::sources
