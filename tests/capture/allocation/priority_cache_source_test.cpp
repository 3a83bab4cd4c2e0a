/*
 * Exercises a cache that copies a plan's allocated ranges from a source into files ahead of the
 * full sweep, then answers reads from those files where it can. Apart from the plan check, the
 * tests open the cache through one fixture, acquire the ranges, then inspect or alter what is on
 * disk. Identity, plan, records and file contents are checked on opening, so a test that alters
 * the records does so between two opens. The in-memory source logs its reads, and a test clears
 * the log just before the step whose reads it counts.
 */
#include "capture/allocation/priority_cache_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/memory_block_source.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

constexpr std::uint64_t kMiB = 1 << 20;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // A line counts once its newline is found, so an unfinished tail is dropped: "a\nb" gives one
    // line. A record cut short therefore does not add to the counts below.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

image::AllocationPlan planOf(std::vector<sources::BadRegion> ranges) {
    image::AllocationPlan plan;
    // Summing the same ranges keeps the plan consistent with itself until a test alters it. The
    // sum has to come before the vector is moved from.
    for (const sources::BadRegion& r : ranges) plan.total += r.length;
    plan.ranges = std::move(ranges);
    return plan;
}

// A 20 MiB source whose allocated ranges make three pieces: 16 MiB and 1 MiB from one range, 4 KiB
// from another.
struct CacheFixture {
    test::TempDir dir;
    std::string bytes = test::patternBytes(20 * kMiB);
    // Members are built in declaration order: the source needs bytes and the cache path needs dir,
    // so both must stay below them.
    test::MemoryBlockSource source{bytes};
    fs::path cache = dir.path() / "capture-priority-cache";
    // The first range runs from 1 MiB to 18 MiB and is cut at 17 MiB. What lies before 1 MiB,
    // between 18 and 19 MiB, and beyond 19 MiB + 4096 has to come from the source.
    image::AllocationPlan plan = planOf({{kMiB, 17 * kMiB}, {19 * kMiB, 4096}});

    // The plan is taken from the fixture at each call, so a test that wants another plan assigns
    // it first and then opens.
    PriorityCacheSource open(std::string_view identity = "id-1") { return {source, cache, identity, plan}; }
};

TEST(PriorityCache, ValidatesThePlanAndCutsItIntoPieces) {
    // A piece holds at most 16 MiB, so 40 MiB becomes 16, 16 and 8, keyed by offset.
    const auto pieces = validatePriorityPlan(planOf({{0, 40 * kMiB}}), 64 * kMiB, 512);
    EXPECT_EQ(pieces,
              (std::map<std::uint64_t, std::uint64_t>{{0, 16 * kMiB}, {16 * kMiB, 16 * kMiB}, {32 * kMiB, 8 * kMiB}}));

    image::AllocationPlan wrongTotal = planOf({{0, 512}});
    wrongTotal.total = 1024;
    const struct {
        const char* name;
        image::AllocationPlan plan;
        const char* message;
    } cases[] = {
        {"empty range", planOf({{0, 0}}), "invalid priority plan"},
        {"overlap", planOf({{0, 1024}, {512, 512}}), "invalid priority plan"},
        {"past the end", planOf({{kMiB - 512, 1024}}), "invalid priority plan"},
        {"unaligned", planOf({{100, 512}}), "invalid priority plan"},
        {"total", wrongTotal, "priority plan byte count mismatch"},
    };
    // The source is 1 MiB with 512-byte sectors here. The range past the end starts 512 bytes
    // before it and is 1024 long; the unaligned one starts at byte 100; the wrong total claims
    // 1024 for a single range of 512.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(errorOf([&] { validatePriorityPlan(k.plan, kMiB, 512); }), k.message);
    }
}

TEST(PriorityCache, ReadsAllocatedPiecesFirstAndServesThemToTheSweep) {
    CacheFixture f;
    PriorityCacheSource cache = f.open();
    std::vector<std::uint64_t> progress;
    int pauses = 0;
    // Progress carries the running byte count after each piece, and the pause callback runs once
    // per piece, hence three of each.
    cache.acquirePriorityRanges([&](std::uint64_t done, std::uint64_t) { progress.push_back(done); }, [&] { ++pauses; },
                                8, "image-file");
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{16 * kMiB, 17 * kMiB, 17 * kMiB + 4096}));
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(cache.cachedBytes(), 17 * kMiB + 4096);
    // Range files are named by their byte offset: 17 MiB is 17825792 and 19 MiB is 19922944.
    EXPECT_EQ(test::readFileText(f.cache / "range-17825792.raw"), f.bytes.substr(17 * kMiB, kMiB));
    EXPECT_EQ(test::readFileText(f.cache / "range-19922944.raw"), f.bytes.substr(19 * kMiB, 4096));

    const std::vector<std::string> index = lines(test::readFileText(f.cache / "index.txt"));
    // One header line and one record for each of the three pieces.
    ASSERT_EQ(index.size(), 4u);
    EXPECT_EQ(index[0].rfind("ostrandvale-priority-cache-v1 ", 0), 0u);
    // The header's fixed prefix is 30 characters long, its trailing space included, and 64 more
    // follow.
    EXPECT_EQ(index[0].size(), 30u + 64);
    EXPECT_EQ(index[1].rfind("1048576 16777216 good ", 0), 0u) << index[1];
    EXPECT_EQ(index[3].substr(index[3].size() - 11), " image-file");

    cache.writeAllocationReceipt(f.dir.path() / "allocation-acquisitions.txt");
    const std::vector<std::string> receipt = lines(test::readFileText(f.dir.path() / "allocation-acquisitions.txt"));
    // Four heading lines come before the three records, which repeat the index's records word for
    // word.
    ASSERT_EQ(receipt.size(), 7u);
    EXPECT_EQ(receipt[0], "ostrandvale-allocation-acquisitions-v1");
    EXPECT_EQ(receipt[1], "# offset length state sha256 acquired_utc source");
    EXPECT_EQ(std::vector<std::string>(receipt.begin() + 4, receipt.end()),
              std::vector<std::string>(index.begin() + 1, index.end()));

    // The sweep: whole reads that start before, inside and after cached pieces.
    f.source.sequentialLog.clear();
    std::string swept(20 * kMiB, '\0');
    cache.seekTo(0);
    std::uint64_t at = 0;
    // The reads cover 0 to 0.5 MiB, 0.5 to 16.5 MiB and 16.5 to 20 MiB. The second enters the
    // first cached piece and the third starts inside it, so one call has to join cached and
    // uncached parts and still return its full length.
    for (const std::uint64_t step : {kMiB / 2, 16 * kMiB, 3 * kMiB + kMiB / 2}) {
        ASSERT_EQ(cache.read(swept.data() + at, step), step);
        at += step;
    }
    // At the end of the source a sequential read returns 0, while a positional read there is an
    // error, as checked below.
    EXPECT_EQ(cache.read(swept.data(), 4096), 0u);
    EXPECT_TRUE(swept == f.bytes);
    std::uint64_t fromSource = 0;
    for (const auto& [offset, length] : f.source.sequentialLog) fromSource += length;
    // 20 MiB less the cached 17 MiB + 4096 leaves 3141632 bytes, so no cached byte was fetched
    // from the source a second time.
    EXPECT_EQ(fromSource, 20 * kMiB - cache.cachedBytes());

    // Positional reads over a cached and an uncached part.
    std::string piece(8192, '\0');
    // The first 4096 bytes are uncached and the other 4096 are the piece at 19 MiB.
    ASSERT_TRUE(cache.readAt(19 * kMiB - 4096, piece.data(), 8192, 1000).ok);
    EXPECT_EQ(piece, f.bytes.substr(19 * kMiB - 4096, 8192));
    EXPECT_EQ(errorOf([&] { cache.readAt(20 * kMiB, piece.data(), 512, 1000); }), "invalid priority source read");
    // The buffer holds 8192 bytes, so the refusal has to come before anything is copied into it.
    EXPECT_EQ(errorOf([&] { cache.readAt(0, piece.data(), 64 * kMiB + 512, 1000); }), "invalid priority source read");
    // Seeks must land on a sector boundary, and 100 is not a multiple of 512.
    EXPECT_EQ(errorOf([&] { cache.seekTo(100); }), "invalid priority source seek");
}

TEST(PriorityCache, AReopenedCacheReadsOnlyWhatItHasNotRecorded) {
    CacheFixture f;
    {
        PriorityCacheSource cache = f.open();
        cache.acquirePriorityRanges({}, {}, 0, "live");
    }
    // A crash cut the last record short: that piece alone is read again.
    const fs::path index = f.cache / "index.txt";
    std::string text = test::readFileText(index);
    // The five characters are "live" and its newline, so the record loses its last field and its
    // line end.
    text.resize(text.size() - 5);
    std::ofstream(index, std::ios::binary | std::ios::trunc) << text;
    f.source.readLog.clear();
    PriorityCacheSource reopened = f.open();
    EXPECT_EQ(reopened.cachedBytes(), 17 * kMiB);
    reopened.acquirePriorityRanges({}, {}, 0, "live");
    // The two intact records are trusted and cost no read, leaving the 4096-byte piece at 19 MiB.
    EXPECT_EQ(f.source.readLog, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{19 * kMiB, 4096}}));
    EXPECT_EQ(lines(test::readFileText(index)).size(), 4u);

    EXPECT_EQ(errorOf([&] { f.open("id-2"); }), "priority cache belongs to another source or allocation plan");
    // Dropping a range is refused too, although the pieces that remain in the plan are recorded in
    // the cache.
    f.plan = planOf({{kMiB, 17 * kMiB}});
    EXPECT_EQ(errorOf([&] { f.open(); }), "priority cache belongs to another source or allocation plan");
}

TEST(PriorityCache, RefusesACacheWhoseFilesOrRecordsChanged) {
    const struct {
        const char* name;
        void (*change)(const fs::path& cache);
        const char* message;
    } cases[] = {
        {"truncated range file", [](const fs::path& c) { fs::resize_file(c / "range-19922944.raw", 2048); },
         "priority cache file is missing or changed"},
        {"edited range file",
         [](const fs::path& c) {
             // Opening for both input and output keeps the file from being truncated, so just the
             // first byte is overwritten. The size still fits and the checksum has to catch the
             // change.
             std::ofstream(c / "range-19922944.raw", std::ios::in | std::ios::out | std::ios::binary) << "x";
         },
         "priority cache checksum mismatch"},
        {"record of no piece",
         [](const fs::path& c) { std::ofstream(c / "index.txt", std::ios::app) << "512 512 failed - t s\n"; },
         "priority cache ranges do not match plan"},
        {"record twice",
         [](const fs::path& c) {
             std::ofstream(c / "index.txt", std::ios::app) << lines(test::readFileText(c / "index.txt"))[1] << "\n";
         },
         "priority cache ranges do not match plan"},
        {"five fields", [](const fs::path& c) { std::ofstream(c / "index.txt", std::ios::app) << "1 2 3 4 5\n"; },
         "invalid priority cache record"},
        {"signed number",
         [](const fs::path& c) { std::ofstream(c / "index.txt", std::ios::app) << "+1 2 good - t s\n"; },
         "invalid priority cache number"},
        {"failed with a digest",
         [](const fs::path& c) {
             std::string text = test::readFileText(c / "index.txt");
             const std::size_t good = text.rfind(" good ");
             // This turns the last record into a failed one that still carries a digest, where a
             // failed record has to have "-".
             text.replace(good, 6, " failed ");
             std::ofstream(c / "index.txt", std::ios::binary | std::ios::trunc) << text;
         },
         "invalid failed priority record"},
        {"long record",
         [](const fs::path& c) { std::ofstream(c / "index.txt", std::ios::app) << std::string(351, 'x') << "\n"; },
         "oversized priority cache record"},
        {"no index", [](const fs::path& c) { fs::remove(c / "index.txt"); }, "priority cache has data but no index"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CacheFixture f;
        // The temporary cache is gone by the end of this statement, so the change is made to a
        // complete cache that nothing holds open.
        f.open().acquirePriorityRanges({}, {}, 0, "live");
        k.change(f.cache);
        EXPECT_EQ(errorOf([&] { f.open(); }), k.message);
    }
    CacheFixture f;
    std::ofstream(f.cache) << "file";
    EXPECT_EQ(errorOf([&] { f.open(); }), "invalid priority cache directory");
    // A plain file still sits at the cache path, so this message also shows that the identity is
    // checked before the directory.
    EXPECT_EQ(errorOf([&] { f.open("bad id"); }), "invalid priority cache identity");
    EXPECT_EQ(
        errorOf([&] {
            // Records are split at spaces into six fields, so a source name containing a space
            // would add a seventh. Another folder is used because the fixture's path is now a
            // file.
            PriorityCacheSource(f.source, f.dir.path() / "c", "id", f.plan).acquirePriorityRanges({}, {}, 0, "a b");
        }),
        "invalid allocation source provenance");
}

TEST(PriorityCache, NeverServesAPieceThroughALinkPlantedInItsPlace) {
    CacheFixture f;
    PriorityCacheSource cache = f.open();
    cache.acquirePriorityRanges({}, {}, 0, "live");
    const test::LinksPlantedIn planted(f.cache);
    const fs::path piece = planted.toFile("range-19922944.raw");
    const platform::FolderBoundary boundary(f.cache);
    std::string buffer(4096, '\0');
    // This read lies wholly inside the cached piece, so it must go to the planted link's place and
    // fail there rather than fall back to the source.
    EXPECT_EQ(errorOf([&] { cache.readAt(19 * kMiB, buffer.data(), buffer.size(), 0); }),
              test::LinksPlantedIn::refusal(piece));
    EXPECT_TRUE(planted.outsideUntouched());
}

TEST(PriorityCache, FailedPiecesAreRecordedCountTowardsTheStallAndAreNeverServed) {
    CacheFixture f;
    f.plan = planOf({{0, 512}, {1024, 512}, {2048, 512}, {4096, 512}});
    f.source.failingSectors = {0, 2048, 4096};
    {
        // A good piece between failures starts the count again.
        PriorityCacheSource cache = f.open();
        try {
            // With a limit of 2, the failure at 0 counts one, the good piece at 1024 resets the
            // count, and the failures at 2048 and 4096 reach the limit. Without the reset it would
            // stop at 2048 with 1024 failed bytes instead of 1536.
            cache.acquirePriorityRanges({}, {}, 2, "live");
            ADD_FAILURE() << "the stall was not noticed";
        } catch (const SourceUnresponsiveError&) {
        }
        EXPECT_EQ(cache.failedBytes(), 1536u);
        EXPECT_EQ(cache.cachedBytes(), 512u);
        EXPECT_EQ(cache.records().at(0).sha256, "-");
        EXPECT_FALSE(fs::exists(f.cache / "range-0.raw"));
    }
    PriorityCacheSource cache = f.open();
    f.source.readLog.clear();
    cache.acquirePriorityRanges({}, {}, 0, "live");
    // Failed pieces are settled by their records as good ones are, so resuming does not try them
    // again.
    EXPECT_TRUE(f.source.readLog.empty());
    const PriorityCacheRecord* record = nullptr;
    std::uint64_t recordOffset = 0;
    // With no record found, the result is the distance to the next good piece: the failed piece at
    // 0 and the gap after it are passed over up to 1024.
    EXPECT_EQ(cache.findCachedRange(0, 8192, record, recordOffset), 1024u);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(cache.findCachedRange(1024, 8192, record, recordOffset), 512u);
    EXPECT_EQ(recordOffset, 1024u);

    // Writes a crash cut short leave the atomic writer's temporaries: they never block the cache.
    std::ofstream(f.cache / "range-2048.raw.ostrandvale-tmp.77.1") << "half";
    EXPECT_EQ(f.open().failedBytes(), 1536u);
    EXPECT_FALSE(fs::exists(f.cache / "range-2048.raw.ostrandvale-tmp.77.1"));

    // Removal deletes what the plan's pieces left, and nothing else.
    std::ofstream(f.cache / "stray.txt") << "x";
    EXPECT_EQ(errorOf([&] { removePriorityCache(f.cache, f.plan); }), "priority cache contains unexpected files");
    EXPECT_TRUE(fs::exists(f.cache / "stray.txt"));
    fs::remove(f.cache / "stray.txt");
    // Opening must succeed after the refused removal, so the index and the range files it lists
    // still have to agree.
    f.open();
    std::ofstream(f.cache / "index.txt.ostrandvale-tmp.77.2") << "half";
    removePriorityCache(f.cache, f.plan);
    EXPECT_FALSE(fs::exists(f.cache));
    // Removing a cache that is already gone does nothing and does not throw.
    removePriorityCache(f.cache, f.plan);
}

TEST(PriorityCache, AnEmptyPlanSweepsEverythingFromTheSource) {
    CacheFixture f;
    f.plan = {};
    PriorityCacheSource cache = f.open();
    cache.acquirePriorityRanges({}, {}, 8, "live");
    EXPECT_EQ(lines(test::readFileText(f.cache / "index.txt")).size(), 1u);
    cache.writeAllocationReceipt(f.dir.path() / "receipt.txt");
    // The same four heading lines as before, with no record after them.
    EXPECT_EQ(lines(test::readFileText(f.dir.path() / "receipt.txt")).size(), 4u);
    std::string all(20 * kMiB, '\0');
    EXPECT_EQ(cache.read(all.data(), all.size()), all.size());
    EXPECT_TRUE(all == f.bytes);
}

}  // namespace
}  // namespace ovl::capture
