/*
 * Drives RawDiskReader against ScriptedDevices, a fake backend whose script decides per device
 * read whether it fails, hangs, arrives short or delivers the stored bytes. The sequential path,
 * read, falls back from a failed block to single sectors, zero-fills what stays unreadable,
 * records it as a bad region and advances the position. The positioned path, readAt, only reports
 * an outcome and changes none of that state. Several tests depend on real timeouts, so their
 * delays are chosen relative to each other. Log output is captured from stderr and checked where
 * the wording matters.
 */
#include "sources/raw_disk_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/tool_error.h"
#include "core/control.h"
#include "sources/aligned_buffer.h"
#include "test_support/error_text.h"
#include "test_support/memory_block_source.h"
#include "test_support/scripted_devices.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

using platform::DeviceReadOutcome;
using test::ScriptedDevices;

const std::filesystem::path devicePath = "/dev/fake0";

// Shares the fake backend with the reader, so a test can change the script or look at the recorded
// reads while the reader is in use. The kept bytes are the expected content of the device.
struct Fixture {
    std::shared_ptr<ScriptedDevices> devices = std::make_shared<ScriptedDevices>();
    std::string bytes;

    explicit Fixture(std::size_t size) : bytes(test::patternBytes(size)) { devices->addDevice(devicePath, bytes); }

    // The sector size is fixed at 512, while the device size may end in the middle of a sector.
    // The long default timeouts keep tests that are not about timing from running into one on a
    // slow machine.
    RawDiskReader reader(std::uint32_t blockTimeoutMs = 5000, std::uint32_t sectorTimeoutMs = 5000) {
        return RawDiskReader(devicePath, 512, bytes.size(), blockTimeoutMs, sectorTimeoutMs, devices);
    }
    // Reads of a whole block fail; single sectors listed in `bad` fail with `error`.
    void failBlocksAndSectors(std::set<std::uint64_t> bad, int error = EIO) {
        // The lambda owns copies of the set and the error, because it runs after this function has
        // returned. Setting a script again replaces the previous one.
        devices->setScript([bad, error](const ScriptedDevices::Read& r) -> std::optional<DeviceReadOutcome> {
            // Request length is what tells a whole-block read from a sector retry, so this works
            // only for blocks larger than 512 bytes.
            if (r.length > 512) return DeviceReadOutcome{EIO, 0};
            if (bad.count(r.offset) != 0) return DeviceReadOutcome{error, 0};
            // No outcome means that the fake serves the read from its stored bytes.
            return std::nullopt;
        });
    }
};

// Reads block by block until read returns 0, its sign for the end of the device. The block has to
// be a multiple of the sector size, since read refuses other lengths before the end.
std::string readAll(BlockSource& source, std::uint64_t block) {
    AlignedBuffer buffer(block, 4096);
    std::string out;
    for (;;) {
        const auto n = source.read(buffer.data(), block);
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    return out;
}

TEST(RawDiskReader, ReadsSequentiallyUpToAPartialLastSector) {
    // 4196 bytes with blocks of 4096: the first read takes eight sectors, the second delivers the
    // remaining 100 bytes.
    Fixture f(8 * 512 + 100);
    auto reader = f.reader();
    EXPECT_EQ(readAll(reader, 4096), f.bytes);
    EXPECT_EQ(reader.position(), f.bytes.size());
    EXPECT_TRUE(reader.badRegions().empty());
    EXPECT_EQ(reader.zeroFilledBytes(), 0u);
    // The final read transferred the whole last sector.
    const auto reads = f.devices->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].offset, 4096u);
    EXPECT_EQ(reads[1].length, 512u);

    // At the end nothing happens.
    AlignedBuffer buffer(512, 4096);
    EXPECT_EQ(reader.read(buffer.data(), 512), 0u);
    EXPECT_EQ(f.devices->reads().size(), 2u);
}

// The calls share one reader and run in order, so the seek in the second case also sets the
// position for those after it. No case may reach the device.
TEST(RawDiskReader, RefusesBadRequestsBeforeAnyIo) {
    Fixture f(8 * 512 + 100);
    auto reader = f.reader();
    AlignedBuffer buffer(8192, 4096);
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { reader.read(buffer.data(), 100); }, "RawDiskReader::read: non-final read must be sector-aligned"},
        {[&] {
             // Only 100 bytes are left here, but the device transfers whole sectors, so a buffer
             // of 100 bytes cannot take the final 512.
             reader.seekTo(8 * 512);
             reader.read(buffer.data(), 100);
         },
         "RawDiskReader::read: buffer too small for final sector"},
        {[&] { reader.seekTo(1); }, "RawDiskReader::seekTo: offset 1 is not sector-aligned"},
        {[&] { reader.seekTo(10 * 512); }, "RawDiskReader::seekTo: offset 5120 past end of device"},
        {[&] { reader.readAt(10 * 512, buffer.data(), 512, 100); }, "RawDiskReader::readAt: offset past end of device"},
        {[&] { reader.readAt(100, buffer.data(), 512, 100); }, "RawDiskReader::readAt: offset is not sector-aligned"},
        {[&] { reader.readAt(0, buffer.data(), 100, 100); },
         "RawDiskReader::readAt: non-final read must be sector-aligned"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::errorOf(c.call), c.message);
    EXPECT_TRUE(f.devices->reads().empty());
    // 4096 is accepted because it is aligned and below the device size of 4196, although only a
    // partial sector follows.
    reader.seekTo(8 * 512);
    EXPECT_EQ(reader.position(), 8u * 512);

    Fixture whole(8 * 512);
    auto wholeReader = whole.reader();
    wholeReader.seekTo(8 * 512);  // the end itself is a valid position
    EXPECT_EQ(wholeReader.read(buffer.data(), 512), 0u);
}

TEST(RawDiskReader, ZeroFillsAndRecordsSectorsThatStayUnreadable) {
    Fixture f(16 * 512);
    // Sectors 3 and 4 touch and become one region of 1024 bytes; the good sector 5 keeps 6 apart.
    // That gives two regions but three zero-filled sectors.
    f.failBlocksAndSectors({3 * 512, 4 * 512, 6 * 512});
    auto reader = f.reader();
    AlignedBuffer buffer(8 * 512, 4096);
    // gtest allows one stderr capture at a time, so each start needs its GetCapturedStderr before
    // the next one begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.read(buffer.data(), 8 * 512), 8u * 512);
    const std::string log = testing::internal::GetCapturedStderr();

    std::string expected = f.bytes.substr(0, 8 * 512);
    for (std::uint64_t s : {3, 4, 6}) std::fill_n(expected.begin() + static_cast<long>(s * 512), 512, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 8 * 512), expected);
    ASSERT_EQ(reader.badRegions().size(), 2u);
    EXPECT_EQ(reader.badRegions()[0].offset, 3u * 512);
    EXPECT_EQ(reader.badRegions()[0].length, 2u * 512);
    EXPECT_EQ(reader.badRegions()[1].offset, 6u * 512);
    EXPECT_EQ(reader.zeroFilledBytes(), 3u * 512);
    // The position moves over the whole block, bad sectors included, so a sequential read does not
    // get stuck on a defect.
    EXPECT_EQ(reader.position(), 8u * 512);
    EXPECT_NE(log.find("WARN  read error at offset 0 (0 B), errno 5 \u2014 recovering sector-by-sector"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("3 bad sector(s) zeroed in this block"), std::string::npos) << log;

    // The next block touches a bad sector again at its start: a new region, merged by rule.
    f.failBlocksAndSectors({8 * 512});
    testing::internal::CaptureStderr();
    reader.read(buffer.data(), 8 * 512);
    testing::internal::GetCapturedStderr();
    // The last region ends at 7 * 512 = 3584 and sector 8 starts at 4096. The gap of one good
    // sector keeps them apart, so a third region appears.
    ASSERT_EQ(reader.badRegions().size(), 3u);
    EXPECT_EQ(reader.badRegions()[2].offset, 8u * 512);
}

TEST(RawDiskReader, ABlockThatTimesOutIsRecoveredSectorBySector) {
    Fixture f(8 * 512);
    // The whole-block read hangs longer than the block timeout, then fails; the device then
    // serves every sector.
    f.devices->setScript([](const ScriptedDevices::Read& r) -> std::optional<DeviceReadOutcome> {
        if (r.length > 512) {
            // Six times the block timeout used below, so the reader gives up on the block long
            // before the device answers.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return DeviceReadOutcome{EIO, 0};
        }
        return std::nullopt;
    });
    // The sector timeout has to be generous: the first sector read must wait until the hanging
    // block read lets go of the device, about 250 ms after the block timed out. A short value
    // would zero good sectors.
    auto reader = f.reader(50, 10000);
    AlignedBuffer buffer(8 * 512, 4096);
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.read(buffer.data(), 8 * 512), 8u * 512);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 8 * 512), f.bytes);
    // The log shows whole seconds, so a timeout of 50 ms appears as 0s.
    EXPECT_NE(log.find("read timeout at offset 0 (0 B) after 0s \u2014 recovering sector-by-sector"), std::string::npos)
        << log;
    // A timed-out block alone must not count as damage: once the sectors arrive, no sector may be
    // reported as bad.
    EXPECT_EQ(log.find("bad sector"), std::string::npos) << log;
    EXPECT_TRUE(reader.badRegions().empty());
}

TEST(RawDiskReader, ADriveThatStopsAnsweringCostsEightSectorTimeoutsPerBlockNotOneForEverySector) {
    Fixture f(64 * 512);
    // The whole-block read never comes back while the test runs: the drive has stopped answering,
    // so every sector read after it times out too.
    ScriptedDevices* devices = f.devices.get();
    f.devices->setScript([devices](const ScriptedDevices::Read&) -> std::optional<DeviceReadOutcome> {
        devices->waitForRelease();
        return DeviceReadOutcome{EIO, 0};
    });
    // With 20 ms each, the block read and eight sector reads cost about 180 ms; trying all 64
    // sectors would take about 1.3 s.
    auto reader = f.reader(20, 20);
    AlignedBuffer buffer(64 * 512, 4096);
    // The marker proves that the reader itself writes the zeros, also for the sectors it never
    // tried.
    std::fill_n(buffer.data(), 64 * 512, 0xAB);
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.read(buffer.data(), 64 * 512), 64u * 512);
    const std::string log = testing::internal::GetCapturedStderr();
    // Lets the blocked device read return, so it does not stay stuck while the fixture is torn
    // down.
    f.devices->release();

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 64 * 512), std::string(64 * 512, '\0'));
    ASSERT_EQ(reader.badRegions().size(), 1u);
    EXPECT_EQ(reader.badRegions()[0].offset, 0u);
    // The eight sectors that timed out and the 56 skipped ones form a single region, since both
    // kinds are recorded as unreadable and touch each other.
    EXPECT_EQ(reader.badRegions()[0].length, 64u * 512);
    EXPECT_EQ(reader.zeroFilledBytes(), 64u * 512);
    EXPECT_EQ(reader.position(), 64u * 512);
    EXPECT_NE(log.find("8 sector reads in a row timed out before offset 4096 (4.00 KiB); the remaining 56 sector(s) "
                       "of this block are recorded unreadable without being read"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("64 bad sector(s) zeroed in this block"), std::string::npos) << log;
}

// A device that is gone is treated differently from a bad sector: the read throws instead of
// zero-filling, and the position stays at the start of the block so that the same block can be
// read again after reconnecting.
TEST(RawDiskReader, AVanishedDeviceStopsTheReadAndKeepsThePosition) {
    {
        Fixture f(16 * 512);
        // Sector 5 of the second block reports the device gone.
        f.devices->setScript([](const ScriptedDevices::Read& r) -> std::optional<DeviceReadOutcome> {
            if (r.length > 512) return DeviceReadOutcome{EIO, 0};
            if (r.offset == 10 * 512) return DeviceReadOutcome{EIO, 0};
            // Sector 13 is byte 6656, the offset the error message has to name.
            if (r.offset == 13 * 512) return DeviceReadOutcome{ENODEV, 0};
            return std::nullopt;
        });
        auto reader = f.reader();
        AlignedBuffer buffer(8 * 512, 4096);
        reader.seekTo(8 * 512);
        testing::internal::CaptureStderr();
        try {
            reader.read(buffer.data(), 8 * 512);
            // Reached only if read returns normally, which would mean that the lost device was
            // taken for a bad sector.
            FAIL();
        } catch (const DeviceDisconnectedError& e) {
            EXPECT_STREQ(e.what(),
                         "the source drive stopped answering at offset 6656 (6.50 KiB): errno 19: No such device "
                         "\u2014 it was unplugged or its bridge reset. The capture is checkpointed; reconnect the "
                         "drive and resume.");
        }
        testing::internal::GetCapturedStderr();
        // Sectors 8 to 12 were already handled, yet the position does not move, because the block
        // was not completed.
        EXPECT_EQ(reader.position(), 8u * 512);
        ASSERT_EQ(reader.badRegions().size(), 1u);  // sector 2 of the block was zeroed before
        EXPECT_EQ(reader.badRegions()[0].offset, 10u * 512);
    }
    {
        Fixture f(16 * 512);
        f.devices->setScript([](const ScriptedDevices::Read&) -> std::optional<DeviceReadOutcome> {
            // Here the whole-block read itself reports the device gone, so recovery must not even
            // begin.
            return DeviceReadOutcome{ENXIO, 0};
        });
        auto reader = f.reader();
        AlignedBuffer buffer(8 * 512, 4096);
        EXPECT_THROW(reader.read(buffer.data(), 8 * 512), DeviceDisconnectedError);
        EXPECT_EQ(f.devices->reads().size(), 1u);  // no sector retries for a device that is gone
        EXPECT_EQ(reader.position(), 0u);
    }
}

TEST(RawDiskReader, ASectorThatArrivesShortDuringRecoveryIsZeroFilledNotPassedOn) {
    Fixture f(8 * 512);
    f.devices->setScript([](const ScriptedDevices::Read& r) -> std::optional<DeviceReadOutcome> {
        if (r.length > 512) return DeviceReadOutcome{EIO, 0};
        // Success with no bytes, not an error code. During recovery this has to count as an
        // unreadable sector, or the caller would receive the leftover 0xEE bytes as device data.
        if (r.offset >= 6 * 512) return DeviceReadOutcome{0, 0};  // the device ends early
        return std::nullopt;
    });
    auto reader = f.reader();
    AlignedBuffer buffer(8 * 512, 4096);
    std::fill_n(buffer.data(), 8 * 512, 0xEE);  // what a previous block left in the buffer
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.read(buffer.data(), 8 * 512), 8u * 512);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 6 * 512), f.bytes.substr(0, 6 * 512));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 6 * 512, 2 * 512), std::string(2 * 512, '\0'));
    ASSERT_EQ(reader.badRegions().size(), 1u);
    // The two short sectors are recorded exactly like failed ones and merge into one region.
    EXPECT_EQ(reader.badRegions()[0].offset, 6u * 512);
    EXPECT_EQ(reader.badRegions()[0].length, 2u * 512);
}

// A return value of 0 means the end of the device to callers such as readAll. Passing on an empty
// transfer at offset 0 would make the capture look complete, so it has to throw.
TEST(RawDiskReader, AZeroByteTransferBeforeTheEndIsAnError) {
    Fixture f(4 * 512);
    f.devices->setScript([](const ScriptedDevices::Read&) -> std::optional<DeviceReadOutcome> {
        return DeviceReadOutcome{0, 0};
    });
    auto reader = f.reader();
    AlignedBuffer buffer(4 * 512, 4096);
    try {
        reader.read(buffer.data(), 4 * 512);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "RawDiskReader::read: zero-byte read before end of device at offset 0");
    }
}

TEST(RawDiskReader, AShortTransferDeliversWhatArrived) {
    Fixture f(8 * 512);
    f.devices->setScript([](const ScriptedDevices::Read& r) -> std::optional<DeviceReadOutcome> {
        // Reports success for three of the eight sectors requested.
        if (r.offset == 0) return DeviceReadOutcome{0, 3 * 512};
        return std::nullopt;
    });
    auto reader = f.reader();
    AlignedBuffer buffer(8 * 512, 4096);
    EXPECT_EQ(reader.read(buffer.data(), 8 * 512), 3u * 512);
    // The position advances by the 1536 bytes delivered, not by the 4096 requested, so the next
    // read continues at the first missing sector.
    EXPECT_EQ(reader.position(), 3u * 512);
}

// readAt leaves recovery to its caller: it returns the outcome of one request, and the checks at
// the end show that the position, the bad regions and the zero-fill count stay as they were.
TEST(RawDiskReader, ReadAtReportsWithoutFillingOrMoving) {
    Fixture f(8 * 512 + 100);
    auto reader = f.reader();
    AlignedBuffer buffer(8192, 4096);

    auto r = reader.readAt(512, buffer.data(), 1024, 1000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytesRead, 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 1024), f.bytes.substr(512, 1024));

    // Fewer bytes than asked is still a success here, because the device ends after those 100.
    r = reader.readAt(8 * 512, buffer.data(), 4096, 1000);  // the partial last sector
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytesRead, 100u);

    // Nothing to read: success without any I/O.
    Fixture whole(8 * 512);
    auto wholeReader = whole.reader();
    // Two ways of asking for nothing: a length of zero, and an offset exactly at the end of the
    // device.
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{8 * 512}}) {
        r = wholeReader.readAt(offset, buffer.data(), offset == 0 ? 0 : 512, 1000);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.bytesRead, 0u);
    }
    EXPECT_TRUE(whole.devices->reads().empty());

    // A failed request reports zero bytes even if some arrived. ENODEV and ENOMEDIUM also set
    // deviceGone, while EIO does not, so callers can tell a lost drive from a bad spot.
    struct Case {
        DeviceReadOutcome outcome;
        bool timedOut;
        bool deviceGone;
        std::uint32_t errorCode;
    } cases[] = {
        {{0, 512}, false, false, ENODATA},  // fewer bytes than asked
        {{EIO, 0}, false, false, EIO},
        {{ENODEV, 0}, false, true, ENODEV},
        {{ENOMEDIUM, 0}, false, true, ENOMEDIUM},
    };
    for (const auto& c : cases) {
        f.devices->setScript(
            [c](const ScriptedDevices::Read&) -> std::optional<DeviceReadOutcome> { return c.outcome; });
        // Asks for 2048 bytes, so the 512 of the first case fall short in the middle of the device
        // and become ENODATA.
        r = reader.readAt(0, buffer.data(), 2048, 1000);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.bytesRead, 0u);
        EXPECT_EQ(r.timedOut, c.timedOut);
        EXPECT_EQ(r.deviceGone, c.deviceGone);
        EXPECT_EQ(r.errorCode, c.errorCode);
    }
    EXPECT_EQ(reader.position(), 0u);
    EXPECT_TRUE(reader.badRegions().empty());
    EXPECT_EQ(reader.zeroFilledBytes(), 0u);
}

TEST(RawDiskReader, AReadThatOverrunsItsTimeoutNeverWritesTheCallersBufferLate) {
    Fixture f(8 * 512);
    ScriptedDevices* devices = f.devices.get();  // the script lives in the backend: no shared owner
    f.devices->setScript([devices](const ScriptedDevices::Read& r) -> std::optional<DeviceReadOutcome> {
        // Only a read at offset 0 hangs; later requests at 512 would be served if they reached the
        // device.
        if (r.offset == 0) devices->waitForRelease();
        return std::nullopt;
    });
    auto reader = f.reader();
    AlignedBuffer buffer(4096, 4096);
    std::fill_n(buffer.data(), 4096, 0xAB);
    // The hanging read is given time to reach the device even on a busy machine: a request
    // that times out before the I/O thread takes it is never issued at all.
    auto r = reader.readAt(0, buffer.data(), 4096, 2000);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, static_cast<std::uint32_t>(ETIMEDOUT));
    // Makes sure the first request really is in the device before the count of 1 below is taken as
    // proof that the second one was held back.
    ASSERT_TRUE(f.devices->waitForReads(1));
    // While the stuck read still holds the device, a further request is not issued.
    r = reader.readAt(512, buffer.data(), 512, 50);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(f.devices->reads().size(), 1u);

    f.devices->release();
    // The timeout leaves the I/O thread time to finish the released read before it takes this one.
    r = reader.readAt(512, buffer.data(), 512, 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 512), f.bytes.substr(512, 512));
    // The late transfer of the first request went to the I/O thread's own buffer.
    EXPECT_EQ(buffer.data()[600], 0xAB);
}

TEST(RawDiskReader, OpenFailuresNameTheDevice) {
    auto devices = std::make_shared<ScriptedDevices>();
    devices->failOpen("/dev/locked", EACCES);
    try {
        // The device is opened during construction, so a failure surfaces here and no reader comes
        // into being.
        RawDiskReader reader("/dev/locked", 512, 4096, 1000, 1000, devices);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "open /dev/locked (errno 13: Permission denied)");
    }
}

TEST(RawDiskReader, TheDeviceIsClosedWithTheReader) {
    Fixture f(4 * 512);
    { auto reader = f.reader(); }
    // The close may happen shortly after the reader is destroyed, so this polls for up to 100 * 10
    // ms = 1 s instead of checking once.
    for (int i = 0; i < 100 && f.devices->closedCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.devices->closedCount(), 1u);
}

// A cancel latches for the rest of the process, so this runs in a forked child. Each sector of
// the failing block hangs past the sector timeout; the cancel arrives during the first one.
TEST(RawDiskReaderDeathTest, ACancelDuringSectorRecoveryEndsItAfterTheCurrentSector) {
    // The threadsafe style starts the child by running the test binary again instead of continuing
    // from a bare fork, which matters because threads are in use here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir control;
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            Fixture f(64 * 512);
            const auto cancelMarker = control.path() / "cancel";
            f.devices->setScript([cancelMarker](const ScriptedDevices::Read& r) -> std::optional<DeviceReadOutcome> {
                // Fails at once without touching the marker, so the reader is already in sector
                // recovery when the cancel appears.
                if (r.length > 512) return DeviceReadOutcome{EIO, 0};
                // Opening the stream creates the marker file in the control directory, which is
                // how the cancel is requested.
                std::ofstream(cancelMarker) << "";
                // Four times the sector timeout of 50 ms, so the first sector times out and is
                // zero-filled before the cancel takes effect.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return DeviceReadOutcome{EIO, 0};
            });
            auto reader = f.reader(1000, 50);
            AlignedBuffer buffer(64 * 512, 4096);
            testing::internal::CaptureStderr();
            try {
                reader.read(buffer.data(), 64 * 512);
            } catch (const CancelledError& e) {
                std::string log = testing::internal::GetCapturedStderr();
                // One whole-block read and one sector read; the rest of the block was not tried.
                std::fprintf(stderr, "%s; reads %zu; zero-filled %llu; position %llu\n", e.what(),
                             f.devices->reads().size(), static_cast<unsigned long long>(reader.zeroFilledBytes()),
                             static_cast<unsigned long long>(reader.position()));
                // Exit code 4 marks the expected path; a read that returned normally ends with 0
                // and fails the test. The printed position of 0 shows that the interrupted block
                // is not counted as done, although 512 bytes were zero-filled.
                std::exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(4),
        "^cancelled by user during sector-by-sector recovery; reads 2; zero-filled 512; position 0\n$");
}

}  // namespace
}  // namespace ovl::sources
