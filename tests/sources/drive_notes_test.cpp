/*
 * Pins the exact wording and order of the notes that a DriveInfo leads to. driveWarnings returns
 * the whole list for a drive, while mediaCaptureNote and flashRetentionNote return one text each,
 * empty when it does not apply. The expected texts are written out here, so a change of wording
 * has to be made in this place as well. Order matters, because whole lists are compared.
 */
#include "sources/drive_notes.h"

#include <gtest/gtest.h>

namespace ovl::sources {
namespace {

const std::string opticalNote =
    "Optical capture preserves the data sectors exposed by the drive. Audio tracks, subchannels and copy "
    "protection are not preserved; use a specialist disc-imaging tool for those.";
const std::string floppyNote =
    "Floppy capture preserves the sectors exposed by the drive. Flux, unusual track layouts and copy "
    "protection require specialist hardware.";
const std::string removableMediaNote =
    "Removable media is captured through the sectors exposed by its adapter. Audio tracks, copy protection "
    "and floppy flux are not preserved.";
const std::string unresponsiveNote =
    "device did not answer queries within the enumeration deadline; power-cycle or reconnect it before use "
    "\u2014 nothing reported for it is reliable";
const std::string systemNote =
    "system drive: live imaging may not be application-consistent; use --allow-system-drive only "
    "intentionally";
const std::string systemUnknownNote =
    "could not determine which drive hosts the running system (its mounts could not be traced to a disk) "
    "\u2014 every drive is treated as potentially the system drive until that clears";
const std::string removableNote = "removable drive: confirm power/cable stability before long archive runs";
// Serves both as a complete note and as the beginning of the longer ones that add the endurance
// used.
const std::string flashNote =
    "Flash memory keeps its contents only while it is powered from time to time. A consumer SSD, memory card "
    "or USB stick left unplugged can lose data within one to three years, sooner if it was heavily used or "
    "stored somewhere warm. Read it this year rather than later.";
const std::string rawBytesNote =
    "BitLocker, dynamic disks, and unsupported filesystems are preserved as raw bytes; mounting/indexing may "
    "require unlocking/importing them first (for example cryptsetup for BitLocker, ldmtool for dynamic disks) "
    "or another OS/tool";
const std::string storageSpacesNote =
    "Storage Spaces virtual disk: archive preserves the exposed virtual disk, not underlying pool members";
const std::string virtualNote = "virtual/file-backed disk: useful for tests; archive captures the exposed virtual disk";
const std::string unknownBusNote = "bus type unknown: confirm this is the intended disk before archiving";

// Fills in the fields that the cases vary; what it leaves alone, such as unresponsive or
// systemUnknown, keeps the default of DriveInfo and is set by the test where needed.
DriveInfo drive(MediaKind kind, const char* bus, bool removable = false, bool system = false) {
    DriveInfo info;
    info.number = 0;
    info.mediaKind = kind;
    info.bus = bus;
    info.removable = removable;
    info.isSystem = system;
    return info;
}

using Notes = std::vector<std::string>;

TEST(DriveWarnings, ChoosesTheNotesInOrder) {
    // Removable as well, yet no removable or raw-bytes note is expected: the unresponsive note
    // ends the list, and just the capture note may stand before it.
    DriveInfo unresponsiveOptical = drive(MediaKind::optical, "SATA", true);
    unresponsiveOptical.unresponsive = true;
    // Nothing but the flag is set, and still no note about an unknown bus appears, for the same
    // reason.
    DriveInfo placeholder;
    placeholder.unresponsive = true;
    // isSystem is set too, but the note about the unknown system drive takes the place of the
    // ordinary system note.
    DriveInfo unknownSystem = drive(MediaKind::rotational, "SATA", false, true);
    unknownSystem.systemUnknown = true;
    // This text is placed verbatim inside the brackets of the expected note.
    DriveInfo systemElsewhere = drive(MediaKind::rotational, "SATA");
    systemElsewhere.systemElsewhere = "nfs4 srv:/root";

    // For a drive that answers, the capture note comes first and the raw-bytes note last, with
    // system, removable, flash and bus notes between them. An empty bus and "Unknown" both count
    // as unknown. The NVMe case shows that the bus alone is enough for the flash note when the
    // media kind is unknown; Storage Spaces with the same kind gets none.
    struct Case {
        const char* name;
        DriveInfo info;
        Notes notes;
    } cases[] = {
        {"unresponsive optical", unresponsiveOptical, {opticalNote, unresponsiveNote}},
        {"placeholder", placeholder, {unresponsiveNote}},
        {"system SATA SSD", drive(MediaKind::solidState, "SATA", false, true), {systemNote, flashNote, rawBytesNote}},
        {"removable USB disk",
         drive(MediaKind::rotational, "USB", true),
         {removableMediaNote, removableNote, rawBytesNote}},
        {"removable USB SSD",
         drive(MediaKind::solidState, "USB", true),
         {removableMediaNote, removableNote, flashNote, rawBytesNote}},
        {"system unknown", unknownSystem, {systemUnknownNote, rawBytesNote}},
        {"system on no drive",
         systemElsewhere,
         {"the running system was not found on any drive (it runs from nfs4 srv:/root), so no drive is flagged as "
          "the system drive",
          rawBytesNote}},
        {"floppy", drive(MediaKind::floppy, "", true), {floppyNote, removableNote, unknownBusNote, rawBytesNote}},
        {"storage spaces", drive(MediaKind::unknown, "StorageSpaces"), {storageSpacesNote, rawBytesNote}},
        {"virtio", drive(MediaKind::rotational, "Virtual"), {virtualNote, rawBytesNote}},
        {"loop", drive(MediaKind::rotational, "FileBackedVirtual"), {virtualNote, rawBytesNote}},
        {"unknown bus", drive(MediaKind::rotational, "Unknown"), {unknownBusNote, rawBytesNote}},
        {"NVMe", drive(MediaKind::unknown, "NVMe"), {flashNote, rawBytesNote}},
    };
    for (const auto& c : cases) EXPECT_EQ(driveWarnings(c.info), c.notes) << c.name;
}

TEST(FlashRetentionNote, ReportsTheEnduranceUsedWhenKnown) {
    // A drive that is not flash gets no note, even if an endurance figure is passed.
    EXPECT_EQ(flashRetentionNote(false, 50), "");
    EXPECT_EQ(flashRetentionNote(true, std::nullopt), flashNote);
    // 99 is the highest figure printed as a percentage; 100 and 250 both yield the sentence for
    // used-up endurance.
    EXPECT_EQ(flashRetentionNote(true, 99), flashNote + " This drive reports 99% of its rated write endurance used.");
    // Zero is a reading like others and is printed; a missing reading is std::nullopt.
    EXPECT_EQ(flashRetentionNote(true, 0), flashNote + " This drive reports 0% of its rated write endurance used.");
    const std::string all =
        flashNote + " This drive reports all of its rated write endurance used, so its retention is at its shortest.";
    EXPECT_EQ(flashRetentionNote(true, 100), all);
    EXPECT_EQ(flashRetentionNote(true, 250), all);
}

TEST(MediaCaptureNote, OnlyForOpticalFloppyAndRemovableMedia) {
    // The removable flag is off here and for the floppy below, so the media kind alone brings
    // these two notes. The solid-state USB drive gets its note through the flag.
    EXPECT_EQ(mediaCaptureNote(drive(MediaKind::optical, "SATA")), opticalNote);
    EXPECT_EQ(mediaCaptureNote(drive(MediaKind::floppy, "")), floppyNote);
    EXPECT_EQ(mediaCaptureNote(drive(MediaKind::solidState, "USB", true)), removableMediaNote);
    EXPECT_EQ(mediaCaptureNote(drive(MediaKind::solidState, "NVMe")), "");
}

}  // namespace
}  // namespace ovl::sources
