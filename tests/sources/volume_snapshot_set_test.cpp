/*
 * Checks how a snapshot set decides, volume by volume, whether a disk is read from a snapshot or
 * live, and what it records about that choice. The fixture builds a sparse disk image and a fake
 * provider whose snapshots hold different fill letters, so one byte read back tells which source
 * served it. Tests pass the drive, options and an environment to createSnapshotSet, then compare
 * the records, the bytes from openSource and the provider's call log. The log carries the order
 * rules: start, add, take, device, and delete when the set goes away or fails after the take.
 */
#include "sources/volume_snapshot_set.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/tool_error.h"
#include "sources/aligned_buffer.h"
#include "test_support/fake_snapshot_provider.h"
#include "test_support/fake_source_machine.h"
#include "test_support/image_file_devices.h"

namespace ovl::sources {
namespace {

using test::FakeSnapshotProvider;
using test::FakeSourceMachine;

// Positions are in bytes, written as sectors times 512. The volumes do not overlap: sdb1 runs from
// sector 2048 to 411648, sdb5 from 413696 to 1413696, and sdb6 starts at 1415168. DriveInfo is
// given none of these below, so they must agree with the layout the fake machine reports.
constexpr std::uint64_t sdb1Offset = 2048ull * 512;
constexpr std::uint64_t sdb1Length = 409600ull * 512;
constexpr std::uint64_t sdb5Offset = 413696ull * 512;
constexpr std::uint64_t sdb5Length = 1000000ull * 512;
constexpr std::uint64_t sdb6Offset = 1415168ull * 512;
constexpr const char* unavailable = "volume snapshots are not available on this system";

// The file must already exist: opening with in and out neither creates nor truncates it, which is
// what lets several calls patch one image without losing earlier bytes.
void writeAt(const std::filesystem::path& file, std::uint64_t offset, const std::string& bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sparse image of the given size with `fill` over its first `count` bytes.
void makeImage(const std::filesystem::path& file, std::uint64_t size, char fill, std::uint64_t count = 4096) {
    // Creates the file, or empties one left by an earlier call, because both resize_file and
    // writeAt need it to exist. The resize then extends it with zeros.
    std::ofstream(file, std::ios::binary | std::ios::trunc).put(fill);
    std::filesystem::resize_file(file, size);
    writeAt(file, 0, std::string(count, fill));
}

class SnapshotSet : public testing::Test {
protected:
    SnapshotSet() {
        drive.number = 1;
        drive.devicePath = machine.roots().dev / "sdb";
        drive.size = 4000000ull * 512;
        drive.sectorSize = 512;
        // The live disk: its first sectors, the card's live bytes around its start, a BitLocker
        // volume at sdb5 and live bytes of sdb6.
        makeImage(drive.devicePath, drive.size, 'G');
        // Starts one sector before sdb1 and runs 4096 bytes into it. With 'D' on both sides of the
        // boundary, an 'S' read from inside the volume can only come from its snapshot.
        writeAt(drive.devicePath, sdb1Offset - 512, std::string(512 + 4096, 'D'));
        writeAt(drive.devicePath, sdb5Offset, std::string("\xEB\x58\x90-FVE-FS-", 11));
        writeAt(drive.devicePath, sdb6Offset, std::string(4096, 'L'));
        // The image is named after the last part of the volume path, so dev/sdb1 gives
        // sdb1.snapshot, filled with 'S'. Any other volume gets sdb5's length and 'T'. Capturing
        // `this` ties the callback to the fixture's lifetime.
        provider->snapshotImage = [this](const std::string& volume) {
            const auto name = std::filesystem::path(volume).filename().string();
            const auto image = machine.tree.root() / (name + ".snapshot");
            makeImage(image, name == "sdb1" ? sdb1Length : sdb5Length, name == "sdb1" ? 'S' : 'T');
            return image;
        };
    }

    // Picks up `provider` as it is at the call, so a test that swaps the provider must do so
    // first. With `fake` false no provider is set, which stands for a system without a snapshot
    // service.
    SnapshotEnvironment environment(bool fake = true) {
        SnapshotEnvironment env;
        env.roots = machine.roots();
        env.devices = devices;
        if (fake) env.provider = provider;
        return env;
    }

    std::string dev(const std::string& name) const { return (machine.roots().dev / name).string(); }

    // Returns only the bytes actually read, so a short read shows up as a mismatch in the caller's
    // comparison even when the read reports ok.
    static std::string readRange(BlockSource& source, std::uint64_t offset, std::uint64_t length) {
        AlignedBuffer buffer(length, 4096);
        const auto r = source.readAt(offset, buffer.data(), length, 10000);
        EXPECT_TRUE(r.ok) << offset;
        return std::string(reinterpret_cast<const char*>(buffer.data()), r.bytesRead);
    }

    FakeSourceMachine machine;
    DriveInfo drive;
    std::shared_ptr<test::ImageFileDevices> devices = std::make_shared<test::ImageFileDevices>();
    std::shared_ptr<FakeSnapshotProvider> provider = std::make_shared<FakeSnapshotProvider>();
};

TEST_F(SnapshotSet, WithoutASnapshotServiceEveryVolumeIsReadLiveWithItsReason) {
    SnapshotOptions options;
    options.fromRawOffset = 8192;
    auto set = createSnapshotSet(drive, options, environment(false));
    const auto& records = set->volumes();
    ASSERT_EQ(records.size(), 3u);
    struct Expected {
        std::string volume, mountPaths;
        std::uint64_t offset;
        bool bitlocker;
        std::string detail;
    };
    // In disk order. Only sdb1 blames the missing service: sdb5 is left out by the options and
    // sdb6 by its layout, and those reasons take precedence.
    const Expected expected[] = {
        {dev("sdb1"), "/media/user/CARD", sdb1Offset, false, unavailable},
        {dev("sdb5"), "/mnt/data, /srv/sub", sdb5Offset, true, "BitLocker volume left encrypted, as requested"},
        {dev("sdb6"), "/lvm", sdb6Offset, false, "the volume spans more than one disk"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].volume, expected[i].volume);
        EXPECT_EQ(records[i].mountPaths, expected[i].mountPaths);
        EXPECT_EQ(records[i].offset, expected[i].offset);
        EXPECT_EQ(records[i].source, "raw");
        EXPECT_EQ(records[i].takenUtc, "");
        EXPECT_EQ(records[i].fromRawOffset, 8192u);
        EXPECT_EQ(records[i].bitlocker, expected[i].bitlocker);
        EXPECT_EQ(records[i].detail, expected[i].detail);
    }
    EXPECT_EQ(records[0].length, sdb1Length);
    EXPECT_EQ(set->shadowCopyCount(), 0u);

    // The source is the plain disk.
    auto source = set->openSource(drive);
    EXPECT_EQ(source->size(), drive.size);
    EXPECT_EQ(readRange(*source, sdb1Offset, 4096), std::string(4096, 'D'));

    // Asking for BitLocker in the clear changes only the reason.
    options.unlockedBitlocker = true;
    set = createSnapshotSet(drive, options, environment(false));
    EXPECT_TRUE(set->volumes()[1].bitlocker);
    EXPECT_EQ(set->volumes()[1].detail, unavailable);
}

TEST_F(SnapshotSet, SnapshottedVolumesAreReadFromTheirSnapshotsOverTheRawDisk) {
    SnapshotOptions options;
    options.unlockedBitlocker = true;
    {
        auto set = createSnapshotSet(drive, options, environment());
        const auto& records = set->volumes();
        ASSERT_EQ(records.size(), 3u);
        // The raw record is made while the set is planned, before the snapshots are taken.
        EXPECT_EQ(records[0].volume, dev("sdb6"));
        EXPECT_EQ(records[0].source, "raw");
        EXPECT_EQ(records[1].volume, dev("sdb1"));
        EXPECT_EQ(records[1].source, "shadow-copy");
        EXPECT_EQ(records[1].takenUtc, "2024-05-01T09:30:00Z");
        EXPECT_EQ(records[1].detail, "");
        EXPECT_EQ(records[2].volume, dev("sdb5"));
        EXPECT_TRUE(records[2].bitlocker);
        EXPECT_EQ(records[2].detail, "BitLocker volume read through its unlocked snapshot, as requested");
        EXPECT_EQ(set->shadowCopyCount(), 2u);
        // Both volumes are added before the single take, so they share one snapshot set, and
        // devices are asked for only afterwards. sdb6 never reaches the provider.
        EXPECT_EQ(provider->log, (std::vector<std::string>{"start", "add " + dev("sdb1"), "add " + dev("sdb5"), "take",
                                                           "device " + dev("sdb1"), "device " + dev("sdb5")}));

        // Declared after the set, so it is destroyed before it at the end of this block, and the
        // snapshots are still there while it reads.
        auto source = set->openSource(drive);
        EXPECT_EQ(readRange(*source, 0, 4096), std::string(4096, 'G'));
        EXPECT_EQ(readRange(*source, sdb1Offset, 4096), std::string(4096, 'S'));
        EXPECT_EQ(readRange(*source, sdb1Offset - 512, 1024), std::string(512, 'D') + std::string(512, 'S'));
        EXPECT_EQ(readRange(*source, sdb5Offset, 512), std::string(512, 'T'));
        EXPECT_EQ(readRange(*source, sdb6Offset, 4096), std::string(4096, 'L'));

        // Sequential reading crosses from the disk into the snapshot too.
        source->seekTo(sdb1Offset - 4096);
        AlignedBuffer buffer(8192, 4096);
        ASSERT_EQ(source->read(buffer.data(), 8192), 8192u);
        // The read began 4096 bytes before sdb1, so the volume starts at buffer index 4096. Index
        // 3584 is one sector earlier: 512 live bytes, then 512 from the snapshot.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 3584, 1024),
                  std::string(512, 'D') + std::string(512, 'S'));
        EXPECT_TRUE(source->badRegions().empty());
    }
    // Destroying the set deletes the snapshots, once.
    EXPECT_EQ(provider->log.back(), "delete");
    EXPECT_EQ(std::count(provider->log.begin(), provider->log.end(), "delete"), 1);
}

TEST_F(SnapshotSet, AVolumeTheServiceFailsIsReadLiveWithTheFailure) {
    // An empty detail means the volume is expected to come from its snapshot; any other text is
    // the exact reason expected on a raw record.
    struct Case {
        const char* name;
        std::function<void(FakeSnapshotProvider&)> arrange;
        std::string sdb1Detail;
        std::string sdb5Detail;
    };
    const std::vector<Case> cases = {
        {"refused", [this](FakeSnapshotProvider& p) { p.refusals[dev("sdb1")] = "volume not supported"; },
         "shadow copy refused: volume not supported", ""},
        {"set failed", [](FakeSnapshotProvider& p) { p.setFailure = "writer timed out"; },
         "shadow copy set failed: writer timed out", "shadow copy set failed: writer timed out"},
        {"no device", [this](FakeSnapshotProvider& p) { p.deviceFailures[dev("sdb5")] = "not found"; }, "",
         "shadow copy device not reported: not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh provider keeps one case's failures out of the next, but loses the fixture's
        // callback, so that is set again. One image serves both volumes, since this test checks
        // records and not contents.
        provider = std::make_shared<FakeSnapshotProvider>();
        provider->snapshotImage = [this](const std::string&) {
            const auto image = machine.tree.root() / "any.snapshot";
            makeImage(image, sdb5Length, 'S');
            return image;
        };
        c.arrange(*provider);
        SnapshotOptions options;
        options.unlockedBitlocker = true;
        auto set = createSnapshotSet(drive, options, environment());
        // Looked up by name because the record order varies with the outcome: volumes planned as
        // raw come ahead of snapshotted ones. The pointers refer into the set's own list, so `set`
        // must outlive them.
        std::map<std::string, const SnapshotRecord*> byVolume;
        for (const auto& record : set->volumes()) byVolume[record.volume] = &record;
        ASSERT_EQ(byVolume.size(), 3u);
        const auto check = [&](const std::string& volume, const std::string& detail) {
            const auto& record = *byVolume.at(dev(volume));
            if (detail.empty()) {
                EXPECT_EQ(record.source, "shadow-copy") << volume;
            } else {
                EXPECT_EQ(record.source, "raw") << volume;
                EXPECT_EQ(record.detail, detail) << volume;
                EXPECT_EQ(record.takenUtc, "") << volume;
            }
        };
        check("sdb1", c.sdb1Detail);
        check("sdb5", c.sdb5Detail);
        // One copy for each empty detail: 1 for "refused", 0 for "set failed", 1 for "no device".
        EXPECT_EQ(set->shadowCopyCount(),
                  static_cast<std::uint32_t>(c.sdb1Detail.empty()) + (c.sdb5Detail.empty() ? 1u : 0u));
    }
}

TEST_F(SnapshotSet, AFailingServiceStopsTheSetAndLeavesNoSnapshotBehind) {
    provider->startFailure = "snapshot service: start failed";
    EXPECT_THROW(createSnapshotSet(drive, SnapshotOptions{}, environment()), ToolError);
    // A failed start leaves nothing to delete, so the log ends there.
    EXPECT_EQ(provider->log, (std::vector<std::string>{"start"}));

    provider = std::make_shared<FakeSnapshotProvider>();
    // This failure comes after the take, when snapshots already exist. No set is returned to the
    // caller, so createSnapshotSet itself has to see them deleted before the error gets out.
    provider->deviceThrows = true;
    EXPECT_THROW(createSnapshotSet(drive, SnapshotOptions{}, environment()), ToolError);
    EXPECT_EQ(provider->log.back(), "delete");

    // A drive that cannot be opened fails before anything is started.
    provider = std::make_shared<FakeSnapshotProvider>();
    drive.devicePath = machine.roots().dev / "missing";
    EXPECT_THROW(createSnapshotSet(drive, SnapshotOptions{}, environment()), ToolError);
    EXPECT_TRUE(provider->log.empty());
}

TEST_F(SnapshotSet, AVolumeWithoutAPlaceOnTheDiskGetsOneEmptyRecord) {
    DriveInfo optical;
    optical.number = 1000000;
    optical.devicePath = machine.roots().dev / "sr0";
    optical.sectorSize = 2048;
    // The provider is present here, so the raw reading comes from the unknown position and not
    // from a missing service. An unknown place is recorded as offset 0 and length 0, and the
    // volume still gets its record.
    auto set = createSnapshotSet(optical, SnapshotOptions{}, environment());
    ASSERT_EQ(set->volumes().size(), 1u);
    const auto& record = set->volumes()[0];
    EXPECT_EQ(record.volume, dev("sr0"));
    EXPECT_EQ(record.mountPaths, "/media/cdrom");
    EXPECT_EQ(record.offset, 0u);
    EXPECT_EQ(record.length, 0u);
    EXPECT_EQ(record.source, "raw");
    EXPECT_EQ(record.detail, "the volume's position on the disk is not known");
    // Nothing was added, so nothing was taken.
    EXPECT_EQ(provider->log, (std::vector<std::string>{"start"}));
}

}  // namespace
}  // namespace ovl::sources
