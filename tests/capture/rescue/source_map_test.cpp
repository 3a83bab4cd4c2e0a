/*
 * Follows a ddrescue map from its text on disk to the journal: it is parsed against the image
 * size, its unfinished regions are imported as read errors, and they are read back and checked
 * again when a capture resumes. kMap and kUnfinished are the same facts as text and as regions,
 * shared by the tests. The resume test builds a journal and a map file for each row of a table,
 * then expects a refusal or an acceptance that leaves the journal as it was, or an import that
 * also reaches the disk.
 */
#include "capture/rescue/source_map.h"

#include <gtest/gtest.h>

#include "capture/journal/journal_reader.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

using test::errorOf;

// A 0x1000-byte image whose rescue left [0x200, 0x400) and [0x800, 0xA00) unfinished.
constexpr const char* kMap = "0x1000 + 1\n0x0 0x200 +\n0x200 0x200 -\n0x400 0x400 +\n0x800 0x200 /\n0xA00 0x600 +\n";
// Offset and length, not start and end. Both the '-' line at 0x200 and the '/' line at 0x800 count
// as unfinished.
const std::vector<sources::BadRegion> kUnfinished = {{0x200, 0x200}, {0x800, 0x200}};

TEST(LoadSourceMap, GivesTheUnfinishedRegionsOfTheImagesOwnMapOnly) {
    test::TempDir dir;
    test::writeText(dir.path() / "disk.map", kMap);
    EXPECT_EQ(loadSourceMap(dir.path() / "disk.map", 0x1000), kUnfinished);
    // The map ends at 0xA00 + 0x600 = 0x1000, which is 4096; 0x1200 is 4608, so the map is 512
    // bytes short.
    EXPECT_EQ(errorOf([&] { loadSourceMap(dir.path() / "disk.map", 0x1200); }),
              "the ddrescue map covers 4096 bytes but the image is 4608 bytes; it is not the map for this image");
    EXPECT_EQ(errorOf([&] { loadSourceMap(dir.path() / "none.map", 0x1000); }),
              "cannot read ddrescue map: " + (dir.path() / "none.map").string());
}

TEST(SourceMapRegions, AreTheImportedOnesOnly) {
    CaptureJournal journal = test::sampleImageJournal();
    // Errors with other reasons go in before and after the import, so neither position nor order
    // can tell the imported regions apart.
    journal.addReadError({0, 512}, 0, "acquisition error recorded by the source image container");
    importSourceMapRegions(journal, kUnfinished);
    journal.addReadError({0xC00, 512}, 1, "unresolved after immediate sector retry");
    EXPECT_EQ(sourceMapRegions(journal), kUnfinished);
}

// A resumed image capture with a map: what the journal holds from the map, and what is on disk.
struct ResumeCase {
    const char* name;
    bool pathRecorded;        // false: a journal of an earlier version, with the file name only
    bool imported;            // the map's regions are in the journal
    bool committed;           // a part is committed
    const char* mapOnDisk;    // nullptr: the map is gone
    std::string error;        // "" when the resume may go on; "<map>" stands for the map's path
    bool importsNow = false;  // the regions are imported (and saved) by this call
};

TEST(ReconcileSourceMapOnResume, ReadsTheMapAgainAndRefusesOneThatNoLongerFits) {
    // Still covers 0x1000 bytes (0x400 + 0xC00), so the size fits; but [0x800, 0xA00) is now
    // finished, one region fewer than was imported.
    const std::string changed = "0x1000 + 1\n0x0 0x200 +\n0x200 0x200 -\n0x400 0xC00 +\n";
    const ResumeCase cases[] = {
        {"the same map", true, true, true, kMap, ""},
        {"first run stopped before importing", true, false, false, kMap, "", true},
        {"map gone", true, true, true, nullptr,
         "cannot resume without the ddrescue map this capture started with (cannot read ddrescue map: <map>). Put "
         "the map back at <map> and resume again."},
        {"map changed", true, true, true, changed.c_str(),
         "the ddrescue map <map> no longer marks the regions that this capture imported from it; put back the map "
         "the capture started with and resume again"},
        {"regions missing after a commit", true, false, true, kMap,
         "the ddrescue map <map> no longer marks the regions that this capture imported from it; put back the map "
         "the capture started with and resume again"},
        {"earlier version, imported", false, true, true, nullptr, ""},
        {"earlier version, stopped before importing", false, false, false, nullptr,
         "this capture names the ddrescue map disk.map but its journal does not say where the map is, and none of "
         "its unreadable regions were imported. Start a new archive of the image with --map instead of resuming "
         "this one."},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path map = dir.path() / "disk.map";
        if (c.mapOnDisk != nullptr) test::writeText(map, c.mapOnDisk);
        CaptureJournal journal = test::sampleImageJournal();
        journal.source.size_bytes = 0x1000;
        journal.options.source_map = "disk.map";
        if (c.pathRecorded) journal.options.source_map_path = map.string();
        if (c.imported) importSourceMapRegions(journal, kUnfinished);
        // With a part committed, missing regions no longer mean a first run stopped early, so that
        // row is refused although its map is kMap.
        if (c.committed) {
            journal.chunks.push_back({"image.img.zst.part0001", 100, 0x1000, std::string(64, 'a')});
            journal.raw_committed = 0x1000;
        }
        const CaptureJournal before = journal;

        std::string expected = c.error;
        // Each pass replaces one five-character "<map>" and searches again from the start, since a
        // message can name the path twice.
        for (std::size_t at; (at = expected.find("<map>")) != std::string::npos;) expected.replace(at, 5, map.string());
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf([&] { reconcileSourceMapOnResume(dir.path(), journal, 0x1000); }), expected);
        testing::internal::GetCapturedStderr();
        if (c.importsNow) {
            // The import is checked in memory and in the journal read back from the folder; one
            // kept in memory alone would be lost at the next stop.
            EXPECT_EQ(sourceMapRegions(journal), kUnfinished);
            EXPECT_EQ(readCaptureJournal(dir.path()).read_errors, journal.read_errors);
            EXPECT_EQ(journal.state_detail, "ddrescue map imported");
        } else {
            // Holds for accepted resumes and refusals alike: neither may alter the journal.
            EXPECT_EQ(journal, before);
        }
    }
}

}  // namespace
}  // namespace ovl::capture
