#include "sources/consistency_descriptions.h"

#include <gtest/gtest.h>

namespace ovl {
namespace {

SnapshotRecord record(std::string volume, std::string mountPaths, std::string source, std::string takenUtc,
                      bool bitlocker, std::string detail) {
    SnapshotRecord r;
    r.volume = std::move(volume);
    r.mountPaths = std::move(mountPaths);
    r.offset = 1048576;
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
    EXPECT_EQ(bitlockerNote(true),
              "A BitLocker volume was read through its unlocked snapshot, so the archive holds its files in the clear, "
              "not the encrypted bytes the disk holds.");
    EXPECT_EQ(bitlockerNote(false),
              "A BitLocker volume was read raw from the disk, so the archive holds it encrypted, exactly as the disk "
              "does; the recovery key is needed to read its files.");
}

}  // namespace
}  // namespace ovl
