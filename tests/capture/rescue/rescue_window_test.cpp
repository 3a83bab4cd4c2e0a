/*
 * Checks the rescue of one range of a failing disk into a spool file. Large fast reads come first;
 * blocks that fail are read again in smaller trim blocks, and what fails there sector by sector,
 * in one pass for gentle mode and three of alternating direction for thorough mode. What still
 * fails is left as zeros. The simulated disk logs its reads and calls a hook before them, so the
 * tests can judge the order of reads and step in at a chosen one. Stalls, a vanished drive,
 * refused ranges, cancel and pause are tried against the same sequence.
 */
#include "capture/rescue/rescue_window.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/inherited_ownership.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/failing_disk.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

// Sizes small enough to trace by hand: by default a failed 8192-byte fast block is read again as 4
// trim blocks of 2048 bytes, and a failed trim block as 4 sectors of 512.
RescueSettings smallSettings(RescueMode mode, std::uint64_t fast = 8192, std::uint64_t trim = 2048) {
    RescueSettings s;
    s.mode = mode;
    s.fast_read_bytes = fast;
    s.trim_read_bytes = trim;
    return s;
}

TEST(RescueWindow, PassesRecoverWhatTheyCanAndZeroTheRest) {
    constexpr std::uint64_t K = 1024;
    struct Case {
        const char* name;
        RescueMode mode;
        std::uint64_t size, offset, length;
        // Sector offset and the number of reads that fail before it can be read; -1 never reads. A
        // read of any size that covers the sector uses up one failure.
        std::map<std::uint64_t, int> failures;
        std::set<std::uint64_t> slow;
        // In order: passes, bytes recovered, bytes unrecoverable, timeouts, unresolved regions.
        // Recovered bytes are those that failed in the fast pass and were read later, so a range
        // that reads at once has 0.
        RescueStats stats;
        // Given as a sum over the passes. With one bad sector at 9.5 KiB: 8 fast reads, 4 trim
        // reads of the failed block at 8 KiB, then 4 sector reads of the trim block at 8 KiB.
        std::size_t reads;
    };
    // In the thorough case the sector at 1 KiB fails in the fast, trim and first sector passes. It
    // and the one at 3 KiB spoil two trim blocks, so the first sector pass makes 8 reads, the
    // second 2, and the third reads just the sector at 3 KiB.
    const Case cases[] = {
        {"every fast read succeeds", RescueMode::Gentle, 64 * K, 0, 64 * K, {}, {}, {1, 0, 0, 0, {}}, 8},
        {"the trim pass reads all that failed",
         RescueMode::Gentle,
         64 * K,
         0,
         64 * K,
         {{9 * K, 1}, {40 * K, 1}},
         {},
         {2, 16 * K, 0, 0, {}},
         8 + 8},
        {"gentle: one sector never reads",
         RescueMode::Gentle,
         64 * K,
         0,
         64 * K,
         {{9 * K + 512, -1}},
         {},
         {3, 8 * K - 512, 512, 0, {{9 * K + 512, 512}}},
         8 + 4 + 4},
        {"adjacent bad sectors across trim blocks merge",
         RescueMode::Gentle,
         64 * K,
         0,
         64 * K,
         {{10 * K - 512, -1}, {10 * K, -1}},
         {},
         {3, 8 * K - 1024, 1024, 0, {{10 * K - 512, 1024}}},
         8 + 4 + 8},
        {"a window in the middle reports absolute offsets",
         RescueMode::Gentle,
         64 * K,
         16 * K,
         32 * K,
         {{20 * K, -1}, {47 * K + 512, -1}},
         {},
         {3, 16 * K - 1024, 1024, 0, {{20 * K, 512}, {47 * K + 512, 512}}},
         4 + 8 + 8},
        {"timeouts are counted in every pass",
         RescueMode::Gentle,
         16 * K,
         0,
         16 * K,
         {},
         {2 * K},
         {3, 8 * K - 512, 512, 3, {{2 * K, 512}}},
         2 + 4 + 4},
        {"thorough: a sector that reads on the second pass",
         RescueMode::Thorough,
         16 * K,
         0,
         16 * K,
         {{K, 3}, {3 * K, -1}},
         {},
         {5, 8 * K - 512, 512, 0, {{3 * K, 512}}},
         2 + 4 + 8 + 2 + 1},
        {"the short tail of a source that ends mid-sector",
         RescueMode::Thorough,
         16 * K + 100,
         0,
         16 * K + 100,
         {{16 * K, -1}},
         {},
         {5, 0, 100, 0, {{16 * K, 100}}},
         3 + 1 + 1 + 1 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::FailingDisk disk(c.size);
        disk.failures = c.failures;
        disk.slow = c.slow;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        RescueSettings settings = smallSettings(c.mode);
        settings.progress = [&](std::uint64_t good, std::uint64_t length) { progress.emplace_back(good, length); };
        const fs::path spool = dir.path() / kRescueSpoolName;
        const RescueStats stats = rescueRangeToFile(disk, c.offset, c.length, spool, settings);
        EXPECT_EQ(stats.passes, c.stats.passes);
        EXPECT_EQ(stats.bytes_recovered, c.stats.bytes_recovered);
        EXPECT_EQ(stats.bytes_unrecoverable, c.stats.bytes_unrecoverable);
        EXPECT_EQ(stats.timeouts, c.stats.timeouts);
        EXPECT_EQ(stats.unresolved, c.stats.unresolved);
        EXPECT_EQ(disk.log.size(), c.reads);
        // The spool holds the window alone, so its byte 0 is the source's byte at c.offset, while
        // unresolved regions keep source offsets.
        EXPECT_TRUE(test::readFileText(spool) == disk.expected(c.offset, c.length, c.stats.unresolved));
        // One progress report per read; good bytes grow to all that was read.
        ASSERT_EQ(progress.size(), disk.log.size());
        // Failed reads report too, without adding good bytes, so the last report falls short of
        // the length by just what was given up.
        EXPECT_EQ(progress.back(), std::make_pair(c.length - stats.bytes_unrecoverable, c.length));
    }
}

// A spool that a stopped resume leaves in the archive is the archive's owner's, as its journal
// is, whatever the resume's own umask; one left by an earlier run takes it anew.
TEST(RescueWindow, TheSpoolTakesTheArchivesOwnerAndMode) {
    test::TempDir dir;
    const fs::path journal = dir.path() / "capture-state.toml";
    std::ofstream(journal) << "journal\n";
    fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path spool = dir.path() / kRescueSpoolName;
    std::ofstream(spool) << "left by an earlier run\n";
    // The leftover starts with every permission, so the journal's mode found at the end cannot
    // come from the old file.
    fs::permissions(spool, fs::perms::all);
    const core::ArchiveOwnershipScope ownership(dir.path(), "capture-state.toml");
    test::FailingDisk disk(16 * 1024);
    rescueRangeToFile(disk, 0, 16 * 1024, spool, smallSettings(RescueMode::Gentle));
    EXPECT_EQ(fs::status(spool).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RescueWindow, SectorPassesAlternateDirectionAndDropWhatWasRead) {
    // Fast and trim reads cover the whole 4 KiB window at once and fail. Sectors 1 and 5 never
    // read; sector 3 fails once more in the first sector pass and reads in the second.
    test::FailingDisk disk(4096);
    disk.failures = {{512, -1}, {1536, 3}, {2560, -1}};
    test::TempDir dir;
    const RescueStats stats = rescueRangeToFile(disk, 0, 4096, dir.path() / kRescueSpoolName,
                                                smallSettings(RescueMode::Thorough, 4096, 4096));
    std::vector<std::uint64_t> sectorReads;
    // Entries 0 and 1 are the single fast read and the single trim read.
    for (std::size_t i = 2; i < disk.log.size(); ++i) {
        EXPECT_EQ(disk.log[i].second, 512u);
        sectorReads.push_back(disk.log[i].first);
    }
    const std::vector<std::uint64_t> expected = {3584, 3072, 2560, 2048, 1536, 1024, 512, 0,  // down
                                                 512,  1536, 2560,                            // up
                                                 2560, 512};                                  // down, without sector 3
    EXPECT_EQ(sectorReads, expected);
    EXPECT_EQ(stats.passes, 5u);
    // Reported by rising offset although the last pass ran downward.
    EXPECT_EQ(stats.unresolved, (std::vector<sources::BadRegion>{{512, 512}, {2560, 512}}));
}

TEST(RescueWindow, BlockSizesFollowTheSectorSize) {
    struct Case {
        const char* name;
        std::uint32_t sector;
        std::uint64_t fast, trim;
        std::uint64_t expectedFast, expectedTrim;
    };
    // On 4096-byte sectors 128 KiB + 100 rounds down to 32 sectors, and 8192 + 4095 to 2. A size
    // below one sector has to be raised to one, as rounding down would give 0.
    const Case cases[] = {
        {"64 KiB trim on 4096-byte sectors", 4096, 128 * 1024, 65536, 128 * 1024, 65536},
        {"a trim below the sector size is one sector", 4096, 128 * 1024, 100, 128 * 1024, 4096},
        {"sizes are rounded down to whole sectors", 4096, 128 * 1024 + 100, 8192 + 4095, 128 * 1024, 8192},
        {"a fast size below the sector size is one sector", 512, 1, 1, 512, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FailingDisk disk(256 * 1024, c.sector);
        // One failure is enough: the fast block at 0 fails, and the trim pass starts there again
        // with its own block size.
        disk.failures = {{0, 1}};
        test::TempDir dir;
        RescueSettings settings = smallSettings(RescueMode::Gentle, c.fast, c.trim);
        rescueRangeToFile(disk, 0, 256 * 1024, dir.path() / kRescueSpoolName, settings);
        EXPECT_EQ(disk.log[0], std::make_pair(std::uint64_t{0}, c.expectedFast));
        EXPECT_EQ(disk.log[1].first, c.expectedFast);
        // The first trim read is the first read of a failed block again.
        const auto trim =
            std::find_if(disk.log.begin() + 1, disk.log.end(), [](const auto& r) { return r.first == 0; });
        // The search skips entry 0, the fast read at the same offset. The fast pass finishes the
        // whole range before trimming begins, so the trim read's place in the log depends on the
        // fast size.
        ASSERT_NE(trim, disk.log.end());
        EXPECT_EQ(trim->second, c.expectedTrim);
    }
}

TEST(RescueWindow, StopsWhenTheFastPassMeetsTheLimitOfFailedBlocksInARow) {
    // 4 KiB fast blocks: blocks 0 and 1 fail, block 2 reads (the run starts again), blocks 3 to
    // 10 fail. With a limit of 8 the eighth of those stops the rescue.
    test::FailingDisk disk(64 * 1024);
    for (std::uint64_t s = 0; s < 8192; s += 512) disk.failures[s] = -1;
    for (std::uint64_t s = 12288; s < 45056; s += 512) disk.failures[s] = -1;
    test::TempDir dir;
    RescueSettings settings = smallSettings(RescueMode::Thorough, 4096);
    // Had block 2 not started the count again, the eighth failure would be block 8 and not block
    // 10. The message gives the second run alone: 8 x 4 KiB = 32.00 KiB from block 3, at 3 x 4096
    // = 12288.
    settings.max_consecutive_failures = 8;
    try {
        rescueRangeToFile(disk, 0, 64 * 1024, dir.path() / kRescueSpoolName, settings);
        FAIL() << "no stall";
    } catch (const SourceUnresponsiveError& e) {
        EXPECT_STREQ(e.what(),
                     "8 read blocks in a row (32.00 KiB, starting at offset 12288) returned nothing readable. "
                     "That usually means the USB bridge or the drive has stopped responding, not that this stretch "
                     "of the disk is bad. The capture is checkpointed; reconnect or power-cycle the drive and "
                     "resume.");
    }
    EXPECT_EQ(disk.log.size(), 11u);  // nothing after the stalling block

    // 0 never stops: a window that never reads at all is rescued to zeros.
    test::FailingDisk dead(16 * 1024);
    for (std::uint64_t s = 0; s < 16384; s += 512) dead.failures[s] = -1;
    settings.max_consecutive_failures = 0;
    // The path may still hold what the stalled run left; the comparison below accepts nothing but
    // this window's 16 KiB.
    const RescueStats stats = rescueRangeToFile(dead, 0, 16 * 1024, dir.path() / kRescueSpoolName, settings);
    EXPECT_EQ(stats.bytes_unrecoverable, 16u * 1024);
    EXPECT_EQ(stats.unresolved, (std::vector<sources::BadRegion>{{0, 16 * 1024}}));
    EXPECT_EQ(test::readFileText(dir.path() / kRescueSpoolName), std::string(16 * 1024, '\0'));
}

TEST(RescueWindow, AVanishedDriveStopsEveryPass) {
    // The sector turns gone on the first read of the given length (0: from the start).
    struct Case {
        const char* name;
        std::map<std::uint64_t, int> failures;
        // The offset reported is the start of the read that failed, not the sector that went: 9216
        // lies in the fast block at 8192.
        std::uint64_t goneSector, armOnLength, reportedOffset;
    };
    const Case cases[] = {
        {"fast pass", {}, 9216, 0, 8192},
        {"trim pass", {{1024, 1}}, 2048, 2048, 2048},
        {"sector pass", {{1024, 2}}, 1536, 512, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FailingDisk disk(16 * 1024);
        // These failures only bring the rescue to the pass under test: one makes the fast block
        // fail, two make the trim block at 0 fail as well.
        disk.failures = c.failures;
        if (c.armOnLength == 0) disk.gone.insert(c.goneSector);
        disk.beforeRead = [&](std::uint64_t, std::uint64_t length) {
            // The sector pass begins at the top of the failed trim block 0-2047, so its first read
            // is the one at 1536 that finds the drive gone. In the trim case the read at 0 still
            // succeeds and the next one, at 2048, fails.
            if (length == c.armOnLength) disk.gone.insert(c.goneSector);
        };
        test::TempDir dir;
        try {
            rescueRangeToFile(disk, 0, 16 * 1024, dir.path() / kRescueSpoolName, smallSettings(RescueMode::Gentle));
            FAIL() << "no error";
        } catch (const DeviceDisconnectedError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the source drive stopped answering at offset " + std::to_string(c.reportedOffset) +
                          " during rescue: it was unplugged or its bridge reset. The capture is checkpointed; "
                          "reconnect the drive and resume.");
        }
    }
}

TEST(RescueWindow, RefusesRangesItCannotRescueBeforeTouchingTheSpool) {
    test::FailingDisk disk(8192);
    // The last sector has only 100 bytes. A range may end mid-sector only where the source itself
    // ends, so a length of 8192 + 50 is refused.
    test::FailingDisk ragged(8192 + 100);
    struct Case {
        const char* name;
        sources::BlockSource* source;
        RescueMode mode;
        std::uint64_t offset, length;
        const char* message;
    };
    // In the overflowing case 512 + (UINT64_MAX - 100) wraps to 411, which a plain sum would take
    // for an end inside the 8192 bytes. That length is unaligned too, so the range check has to
    // come before the alignment check to give this message.
    const Case cases[] = {
        {"no rescue mode", &disk, RescueMode::None, 0, 512, "rescueRangeToFile requires a rescue mode"},
        {"empty", &disk, RescueMode::Gentle, 0, 0, "invalid rescue source range"},
        {"overflowing", &disk, RescueMode::Gentle, 512, UINT64_MAX - 100, "invalid rescue source range"},
        {"beyond the source", &disk, RescueMode::Gentle, 4096, 4608, "invalid rescue source range"},
        {"unaligned offset", &disk, RescueMode::Gentle, 100, 512, "rescue range must be sector-aligned"},
        {"unaligned length", &disk, RescueMode::Gentle, 0, 1000, "rescue range must be sector-aligned"},
        {"a cut sector short of the end", &ragged, RescueMode::Gentle, 0, 8192 + 50,
         "rescue range must be sector-aligned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path spool = dir.path() / kRescueSpoolName;
        try {
            rescueRangeToFile(*c.source, c.offset, c.length, spool, smallSettings(c.mode));
            FAIL() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(fs::exists(spool));
    }
}

TEST(RescueWindow, ASpoolThatCannotBeCreatedIsReported) {
    test::FailingDisk disk(4096);
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    const test::LinksPlantedIn planted(archive);
    // The parent folder does not exist and the rescue does not make it, so the plain creation
    // error is expected.
    const fs::path missing = archive / "missing" / kRescueSpoolName;
    // Here the spool itself is a link, and in the next path its folder is. Both must be refused
    // before anything is written through them.
    const fs::path linked = planted.toFile(kRescueSpoolName);
    const fs::path through = planted.toFolder("v") / kRescueSpoolName;
    const platform::FolderBoundary boundary(archive);
    const struct {
        fs::path spool;
        std::string message;
    } cases[] = {
        {missing, "failed to create rescue spool " + missing.string()},
        {linked, test::LinksPlantedIn::refusal(linked)},
        {through, test::LinksPlantedIn::refusal(through)},
    };
    for (const auto& c : cases) {
        try {
            rescueRangeToFile(disk, 0, 4096, c.spool, smallSettings(RescueMode::Gentle));
            ADD_FAILURE() << "accepted " << c.spool;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_TRUE(planted.outsideUntouched());
}

// Cancel latches for the rest of the process and pause markers are process-wide: these run in
// forked children.
TEST(RescueWindowDeathTest, ACancelDuringASectorPassStopsBeforeTheNextRead) {
    // In this style the child starts the test program anew and runs this test up to EXPECT_EXIT,
    // so the two folders are made again in the child and the statement uses those.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir control;
    test::TempDir dir;
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            test::FailingDisk disk(16 * 1024);
            for (std::uint64_t s = 4096; s < 8192; s += 512) disk.failures[s] = -1;
            std::size_t sectorReads = 0;
            disk.beforeRead = [&](std::uint64_t, std::uint64_t length) {
                // The length is tested first, so other reads are not counted. The marker appears
                // just before the second sector read, which still goes through; the check ahead of
                // the third ends the run, so 2 is printed.
                if (length == 512 && ++sectorReads == 2) std::ofstream(control.path() / "cancel") << "";
            };
            try {
                rescueRangeToFile(disk, 0, 16 * 1024, dir.path() / kRescueSpoolName,
                                  smallSettings(RescueMode::Thorough));
            } catch (const CancelledError& e) {
                std::fprintf(stderr, "%s; sector reads %zu\n", e.what(), sectorReads);
                // Tells a cancel apart from a rescue that ran to its end, which exits with 0.
                std::exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(4), "^cancelled by user during rescue imaging; sector reads 2\n$");
}

// Raises a pause before every trim read; the hook takes it back. Prints what came out.
void rescueWithPauses(const fs::path& control, const fs::path& spool) {
    core::setControlDirectory(control);
    test::FailingDisk disk(16 * 1024);
    // Both sectors lie in the fast block 0-8191, whose failure leads to 4 trim reads. The one at
    // 6144 uses up its two failures in the fast and trim passes and then reads; the one at 4096
    // never does, which leaves 512 bytes.
    disk.failures = {{4096, -1}, {6144, 2}};
    disk.beforeRead = [&](std::uint64_t, std::uint64_t length) {
        // 2048 is the trim size of smallSettings, so fast and sector reads raise no pause.
        if (length == 2048) std::ofstream(control / "pause") << "";
    };
    int pauses = 0;
    RescueSettings settings = smallSettings(RescueMode::Gentle);
    // Nothing else here removes the marker. The one raised before the last trim read is met ahead
    // of the first sector read, so the count of 4 needs the sector pass to follow.
    settings.pause_hook = [&] {
        ++pauses;
        fs::remove(control / "pause");
    };
    const RescueStats stats = rescueRangeToFile(disk, 0, 16 * 1024, spool, settings);
    const bool same = test::readFileText(spool) == disk.expected(0, 16 * 1024, {{4096, 512}});
    // The parent sees the child's exit code and stderr, not its variables, so the results are
    // printed for the pattern to match.
    std::fprintf(stderr, "pauses %d; unrecoverable %llu; spool %s\n", pauses,
                 static_cast<unsigned long long>(stats.bytes_unrecoverable), same ? "ok" : "wrong");
}

TEST(RescueWindowDeathTest, APauseGoesThroughTheHookAndThePassesGoOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir control;
    test::TempDir dir;
    // The marker raised before each of the 4 trim reads is seen at the next read's checkpoint.
    EXPECT_EXIT(
        {
            rescueWithPauses(control.path(), dir.path() / kRescueSpoolName);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^pauses 4; unrecoverable 512; spool ok\n$");
}

}  // namespace
}  // namespace ovl::capture
