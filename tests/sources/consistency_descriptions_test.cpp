/*
 * Pins the exact sentences that tell a user how consistent a capture is: a line per volume, fixed
 * notes on snapshots and BitLocker, and the reason a capture was degraded. Each function turns a
 * record or a flag into text, so the tests compare whole strings. A change of wording, separator
 * or spacing therefore has to be made here as well.
 */
#include "sources/consistency_descriptions.h"

#include <gtest/gtest.h>

namespace ovl::sources {
namespace {

// Fills in a record with a fixed place on the disk, so the cases vary just in what changes the
// wording.
SnapshotRecord record(std::string volume, std::string mountPaths, std::string source, std::string takenUtc,
                      bool bitlocker, std::string detail) {
    SnapshotRecord r;
    r.volume = std::move(volume);
    r.mountPaths = std::move(mountPaths);
    r.offset = 1048576;
    // 209715200 / 1048576 = 200, which the text shows as 200.00 MiB.
    r.length = 209715200;
    r.source = std::move(source);
    r.takenUtc = std::move(takenUtc);
    r.bitlocker = bitlocker;
    r.detail = std::move(detail);
    return r;
}

TEST(DescribeVolumeConsistency, OneLinePerRecord) {
    struct Case {
        SnapshotRecord record;
        const char* text;
    };
    // The mount paths name the volume, and its device name steps in when they are empty. Just the
    // exact word "shadow-copy" counts as a snapshot: "Shadow-Copy" reads as live, and its time is
    // dropped. An empty detail also drops the " -- ", but an empty time leaves "taken " with its
    // trailing space.
    const Case cases[] = {
        {record("/dev/sdb1", "/media/a, /srv/a", "raw", "", false, "the volume spans more than one disk"),
         "/media/a, /srv/a at offset 1048576, 200.00 MiB: read live -- the volume spans more than one disk"},
        {record("/dev/sdb5", "/mnt/data", "shadow-copy", "2024-05-01T09:30:00Z", true,
                "BitLocker volume read through its unlocked snapshot, as requested"),
         "/mnt/data at offset 1048576, 200.00 MiB: shadow copy taken 2024-05-01T09:30:00Z (BitLocker) -- BitLocker "
         "volume read through its unlocked snapshot, as requested"},
        {record("/dev/sdb6", "", "shadow-copy", "", false, ""),
         "/dev/sdb6 at offset 1048576, 200.00 MiB: shadow copy taken "},
        {record("/dev/sdb6", "", "Shadow-Copy", "2024-05-01T09:30:00Z", true, ""),
         "/dev/sdb6 at offset 1048576, 200.00 MiB: read live (BitLocker)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describeVolumeConsistency(c.record), c.text);
}

TEST(ConsistencyNotes, CaveatAndBitlockerNotes) {
    EXPECT_EQ(snapshotModeCaveat(),
              "Each volume was read from its own shadow copy, so its files are consistent as of that snapshot; the "
              "disk as a whole is not one instant, and the space outside the volumes was read live.");
    // The flag says whether the volume was read through a snapshot, which decides if the archive
    // holds clear or encrypted data.
    EXPECT_EQ(bitlockerNote(true),
              "A BitLocker volume was read through its unlocked snapshot, so the archive holds its files in the clear, "
              "not the encrypted bytes the disk holds.");
    EXPECT_EQ(bitlockerNote(false),
              "A BitLocker volume was read raw from the disk, so the archive holds it encrypted, exactly as the disk "
              "does; the recovery key is needed to read its files.");
}

TEST(DegradedConsistencyReason, NamesEachVolumeLeftInUseAndWhy) {
    const auto volume = [](std::string name, std::vector<std::string> mounts, bool dismounted, std::string detail) {
        SourceVolume v;
        v.volume = std::move(name);
        v.mountPaths = std::move(mounts);
        v.dismounted = dismounted;
        v.detail = std::move(detail);
        return v;
    };
    struct Case {
        ConsistencyMode mode;
        std::vector<std::string> notes;
        std::vector<SourceVolume> volumes;
        const char* reason;
    };
    // Notes come first, then the volumes that stayed in use, joined by "; ". A dismounted volume
    // such as /dev/sdb1 in the first case is left out. The bracket with mount points disappears
    // when there are none, and the colon when there is no detail.
    const Case cases[] = {
        {ConsistencyMode::BestEffort,
         {},
         {volume("/dev/sdb1", {"/mnt/a"}, true, ""),
          volume("/dev/sdb2", {"/mnt/b", "/srv/b"}, false, "umount /mnt/b failed: Device or resource busy (errno 16)")},
         "/dev/sdb2 (mounted at /mnt/b, /srv/b) stayed in use: umount /mnt/b failed: Device or resource busy "
         "(errno 16)"},
        {ConsistencyMode::BestEffort,
         {"/dev/sdb3 spans more than one disk"},
         {volume("/dev/sdb4", {}, false, "open for consistency guard failed: Permission denied (errno 13)")},
         "/dev/sdb3 spans more than one disk; /dev/sdb4 stayed in use: open for consistency guard failed: Permission "
         "denied (errno 13)"},
        {ConsistencyMode::BestEffort,
         {},
         {volume("/dev/sdb5", {"/mnt/e"}, false, "")},
         "/dev/sdb5 (mounted at /mnt/e) stayed in use"},
        // Live mode leaves every volume in use on purpose: only discovery notes count.
        {ConsistencyMode::Live,
         {"the partition table could not be read"},
         {volume("/dev/sdb1", {"/mnt/a"}, false, "")},
         "the partition table could not be read"},
        {ConsistencyMode::BestEffort, {}, {}, "no reason was recorded"},
    };
    for (const Case& c : cases) {
        SourceConsistencyReport report;
        report.mode = c.mode;
        // Set in every case, including the last one, where neither notes nor volumes explain it
        // and a fallback sentence must appear.
        report.degraded = true;
        report.notes = c.notes;
        report.volumes = c.volumes;
        EXPECT_EQ(degradedConsistencyReason(report), c.reason);
    }
}

}  // namespace
}  // namespace ovl::sources
