#include "files/image_catalog_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "base/tool_error.h"
#include "core/control.h"
#include "test_support/cancel_probe_clock.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::files {
namespace {

// A volume held in maps; an entry whose path is in `failingLists` or `failingLayouts` throws
// there with "<path> is damaged". A call named in `cancelChecks` ("list <path>", "layout <path>"
// or "streams <path>") checks for a cancel with that step name, as a reader's loops do.
class CatalogTreeReader final : public fs::FilesystemReader {
public:
    fs::ImageFile& add(const std::string& path, bool directory, std::uint64_t size = 0, std::uint64_t identity = 0) {
        fs::ImageFile entry;
        entry.path = path;
        entry.directory = directory;
        entry.size = size;
        entry.identity = identity == 0 ? entries_.size() + 100 : identity;
        entries_.push_back(entry);
        return entries_.back();
    }

    fs::ImageFile rootEntry() override {
        fs::ImageFile root;
        root.directory = true;
        root.identity = 1;
        return root;
    }
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override {
        checkForCancel("list " + directory.path);
        if (failingLists.count(directory.path)) throw ToolError(directory.path + " is damaged");
        std::vector<fs::ImageFile> children;
        for (const fs::ImageFile& e : entries_) {
            const std::size_t slash = e.path.rfind('/');
            const std::string_view parent(e.path.data(), slash == std::string::npos ? 0 : slash);
            if (parent == directory.path) children.push_back(e);
        }
        return children;
    }
    fs::FileLayout layout(const fs::ImageFile& file) override {
        ++layoutCalls;
        const std::string key = file.streamName.empty() ? file.path : file.path + ":" + file.streamName;
        checkForCancel("layout " + key);
        if (failingLayouts.count(key)) throw ToolError(key + " is damaged");
        const auto it = layouts.find(key);
        return it == layouts.end() ? fs::FileLayout{} : it->second;
    }
    std::vector<fs::ImageFile> namedStreams(const fs::ImageFile& file) override {
        checkForCancel("streams " + file.path);
        std::vector<fs::ImageFile> found;
        for (const auto& [path, stream] : streams) {
            if (path == file.path) found.push_back(stream);
        }
        return found;
    }
    std::vector<sources::BadRegion> allocatedRanges() override { return {}; }
    std::string filesystemName() override { return "TREE"; }

    std::map<std::string, fs::FileLayout> layouts;
    std::multimap<std::string, fs::ImageFile> streams;
    std::set<std::string> failingLists;
    std::set<std::string> failingLayouts;
    std::set<std::string> cancelChecks;
    std::size_t layoutCalls = 0;  // how many layouts were asked for

private:
    void checkForCancel(const std::string& call) const {
        if (cancelChecks.count(call)) core::throwIfCancelled(call);
    }

    std::vector<fs::ImageFile> entries_;
};

fs::FileLayout layoutWithGaps(std::vector<sources::BadRegion> gaps, const char* state, std::uint64_t size) {
    fs::FileLayout layout;
    layout.gaps = std::move(gaps);
    layout.state = state;
    layout.detail = layout.state == "intact" ? "" : std::to_string(size) + " bytes looked at";
    return layout;
}

// "path state missing detail" of each entry, in catalog order.
std::vector<std::string> rows(const ImageCatalog& catalog) {
    std::vector<std::string> out;
    for (const ImageCatalogEntry& e : catalog.entries) {
        out.push_back(std::to_string(e.volume) + " " + e.kind + " " + e.path + (e.streamName.empty() ? "" : ":") +
                      e.streamName + " " + e.state + " " + std::to_string(e.size) + "/" +
                      std::to_string(e.missingBytes) + (e.detail.empty() ? "" : " [" + e.detail + "]"));
    }
    return out;
}

TEST(ImageCatalogBuilderTest, WalksDepthFirstWithStreamsAndRecoverability) {
    CatalogTreeReader reader;
    reader.add("docs", true);
    reader.add("docs/a.txt", false, 10);
    reader.add("docs/sub", true);
    reader.add("docs/sub/b.bin", false, 8);
    reader.add("empty.txt", false, 0);
    reader.add("lost.bin", false, 4);
    reader.layouts["docs/a.txt"] = layoutWithGaps({{2, 3}, {7, 1}}, "partial", 10);
    reader.layouts["lost.bin"] = layoutWithGaps({{0, 4}}, "missing", 4);
    fs::ImageFile stream;
    stream.path = "docs/a.txt";
    stream.streamName = "meta";
    stream.size = 5;
    reader.streams.emplace("docs/a.txt", stream);
    // A directory's named stream is a copy of the directory record: still a stream, with a layout.
    fs::ImageFile folderStream = reader.list(reader.resolve("")).front();
    folderStream.streamName = "tags";
    folderStream.size = 6;
    reader.streams.emplace("docs", folderStream);
    reader.layouts["docs:tags"] = layoutWithGaps({{0, 6}}, "missing", 6);

    ImageCatalog catalog;
    catalog.imageSha256 = std::string(64, 'e');
    catalogVolume(catalog, 3, reader);
    EXPECT_EQ(rows(catalog), (std::vector<std::string>{
                                 "3 directory  intact 0/0",
                                 "3 directory docs intact 0/0",
                                 "3 stream docs:tags missing 6/6 [6 bytes looked at]",
                                 "3 file docs/a.txt partial 10/4 [10 bytes looked at]",
                                 "3 stream docs/a.txt:meta intact 5/0",
                                 "3 directory docs/sub intact 0/0",
                                 "3 file docs/sub/b.bin intact 8/0",
                                 "3 file empty.txt intact 0/0",
                                 "3 file lost.bin missing 4/4 [4 bytes looked at]",
                             }));
    EXPECT_FALSE(catalog.partial);
    EXPECT_EQ(catalog.entries[0].filesystem, "TREE");
    EXPECT_EQ(parseImageCatalog(writeImageCatalog(catalog)).entries, catalog.entries);
}

TEST(ImageCatalogBuilderTest, DamageStaysInTheCatalogAsMetadataOnly) {
    CatalogTreeReader reader;
    reader.add("bad", true);
    reader.add("bad/hidden.txt", false, 1);
    reader.add("broken.bin", false, 3);
    reader.add("overcounted.bin", false, 3);
    reader.add("odd.bin", false, 2).unsupportedReason = "compressed data is not supported";
    reader.add("odd", true).unsupportedReason = "reparse point";
    reader.add("odd/child", false, 1);
    reader.add("alias", true, 0, 1);  // the root's own identity: a cycle
    reader.add("alias/loop", false, 1);
    reader.add("after.txt", false, 1);
    reader.add("own.bin", false, 6);
    reader.failingLists.insert("bad");
    reader.failingLayouts.insert("broken.bin");
    reader.layouts["overcounted.bin"] = layoutWithGaps({{0, 2}, {1, 2}}, "missing", 3);
    reader.layouts["own.bin"] = layoutWithGaps({{0, 1}}, "metadata-only", 6);

    ImageCatalog catalog;
    catalogVolume(catalog, 1, reader);
    EXPECT_EQ(rows(catalog), (std::vector<std::string>{
                                 "1 directory  intact 0/0",
                                 "1 directory bad metadata-only 0/0 [bad is damaged]",
                                 "1 file broken.bin metadata-only 3/0 [broken.bin is damaged]",
                                 "1 file overcounted.bin metadata-only 3/0 [invalid catalog gap total]",
                                 "1 file odd.bin metadata-only 2/0 [compressed data is not supported]",
                                 "1 directory odd metadata-only 0/0 [reparse point]",
                                 "1 directory alias metadata-only 0/0 [aliased or cyclic catalog directory]",
                                 "1 file after.txt intact 1/0",
                                 "1 file own.bin metadata-only 6/1 [6 bytes looked at]",
                             }));
    EXPECT_TRUE(catalog.partial);
}

// Links, devices, FIFOs and sockets have no data to lose: they stay "metadata-only" with their
// reason, and only an entry whose data could not be read still makes the catalog partial.
TEST(ImageCatalogBuilderTest, EntriesWithoutDataByNatureLeaveTheCatalogComplete) {
    const struct {
        bool damagedFileToo;
        bool partial;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        CatalogTreeReader reader;
        fs::ImageFile& link = reader.add("link", false, 9);
        link.unsupportedReason = "symbolic links are not extracted";
        link.dataless = true;
        fs::ImageFile& fifo = reader.add("fifo", false);
        fifo.unsupportedReason = "special files are not extracted";
        fifo.dataless = true;
        reader.add("plain.txt", false, 1);
        if (c.damagedFileToo) reader.add("odd.bin", false, 2).unsupportedReason = "compressed data is not supported";

        ImageCatalog catalog;
        catalog.imageSha256 = std::string(64, 'e');
        catalogVolume(catalog, 1, reader);
        EXPECT_EQ(catalog.entries[1].state, "metadata-only");
        EXPECT_EQ(catalog.entries[1].detail, "symbolic links are not extracted");
        EXPECT_EQ(catalog.entries[2].state, "metadata-only");
        EXPECT_EQ(catalog.partial, c.partial) << c.damagedFileToo;
        const ImageCatalog read = parseImageCatalog(writeImageCatalog(catalog));
        EXPECT_EQ(read.entries, catalog.entries);
        EXPECT_EQ(read.partial, c.partial);
    }
}

TEST(ImageCatalogBuilderTest, DepthAndEntryLimitsMarkTheDirectoryBeingWalked) {
    CatalogTreeReader deep;
    std::string path = "d0";
    deep.add(path, true);
    for (int level = 1; level <= 65; ++level) deep.add(path += "/d" + std::to_string(level), true);
    ImageCatalog catalog;
    catalogVolume(catalog, 1, deep);
    ASSERT_EQ(catalog.entries.size(), 65u);  // the root and 64 levels below it
    EXPECT_EQ(catalog.entries.back().state, "metadata-only");
    EXPECT_EQ(catalog.entries.back().detail, "image catalog depth exceeded");
    EXPECT_EQ(std::count_if(catalog.entries.begin(), catalog.entries.end(),
                            [](const ImageCatalogEntry& e) { return e.state != "intact"; }),
              1);
    EXPECT_TRUE(catalog.partial);

    CatalogTreeReader wide;
    wide.add("d", true);
    for (int i = 0; i < 10; ++i) wide.add("d/f" + std::to_string(i), false);
    wide.add("e.txt", false);
    ImageCatalog full;
    full.entries.resize(kMaxImageCatalogEntries - 5);
    catalogVolume(full, 2, wide);
    ASSERT_EQ(full.entries.size(), kMaxImageCatalogEntries);
    EXPECT_EQ(full.entries[kMaxImageCatalogEntries - 4].path, "d");
    EXPECT_EQ(full.entries[kMaxImageCatalogEntries - 4].detail, "image catalog entry limit exceeded");
    EXPECT_EQ(full.entries[kMaxImageCatalogEntries - 5].detail, "image catalog entry limit exceeded");  // the root
    // A volume whose root cannot be added any more stops as a whole.
    EXPECT_EQ(test::errorOf([&] { catalogVolume(full, 3, wide); }), "image catalog entry limit exceeded");
}

// A catalog written as text (image-files.tsv, the worker's output) holds at most 32 MiB: a build
// for it stops as soon as its entries pass that, with the writer's message, instead of walking on
// through a volume whose catalog can never be written. A build for porcelain events walks on.
TEST(ImageCatalogBuilderTest, ABuildForTheTextStopsAsSoonAsItPassesTheTextLimit) {
    // 5,000 files eight folders of 1,000-byte names down: 40 MB of text.
    CatalogTreeReader reader;
    std::string folder;
    for (char level = 'a'; level < 'i'; ++level) {
        folder += (folder.empty() ? "" : "/") + std::string(1000, level);
        reader.add(folder, true);
    }
    for (int i = 0; i < 5000; ++i) reader.add(folder + "/" + std::to_string(i), false, 1);

    ImageCatalog unbounded;
    catalogVolume(unbounded, 1, reader);
    EXPECT_EQ(unbounded.entries.size(), 5009u);
    EXPECT_EQ(reader.layoutCalls, 5000u);

    reader.layoutCalls = 0;
    ImageCatalog bounded;
    CatalogTextBound bound{imageCatalogHeaderBytes()};
    EXPECT_EQ(test::errorOf([&] { catalogVolume(bounded, 1, reader, &bound); }), "image catalog exceeds 32 MiB");
    std::size_t kept = imageCatalogHeaderBytes();
    for (const ImageCatalogEntry& entry : bounded.entries) kept += imageCatalogEntryBytes(entry);
    // Every entry kept fits; the next one, the only one looked at beyond them, does not.
    EXPECT_LE(kept, kMaxImageCatalogBytes);
    EXPECT_GT(kept + imageCatalogEntryBytes(unbounded.entries[bounded.entries.size()]), kMaxImageCatalogBytes);
    EXPECT_EQ(bound.bytes, kept + imageCatalogEntryBytes(unbounded.entries[bounded.entries.size()]));
    EXPECT_EQ(reader.layoutCalls, bounded.entries.size() - 9 + 1);
    EXPECT_LT(bounded.entries.size(), 4200u);
}

// A cancel reaches the walk inside a reader call, where a reader's failure only marks an entry
// "metadata-only": the cancel ends the walk there instead. The clock stands still, so the walk's
// own interval checks never look at the marker and only the reader sees it.
TEST(ImageCatalogBuilderDeathTest, ACancelInsideAReaderCallEndsTheWalk) {
    // The reader call that sees the cancel: a file's layout, a folder's listing or its streams.
    const char* const cases[] = {"layout docs/a.txt", "list docs", "streams docs"};
    for (const auto& c : cases) {
        test::TempDir control;
        EXPECT_EXIT(
            {
                CatalogTreeReader reader;
                reader.add("docs", true);
                reader.add("docs/a.txt", false, 10);
                reader.add("z.txt", false, 1);
                reader.cancelChecks.insert(c);
                test::cancelWhileTheClockStands(control.path());
                ImageCatalog catalog;
                try {
                    catalogVolume(catalog, 1, reader);
                } catch (const CancelledError& e) {
                    std::fprintf(stderr, "%s after %zu entries\n", e.what(), catalog.entries.size());
                    std::exit(4);
                }
                std::fprintf(stderr, "%s\n", rows(catalog).back().c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(4),
            "^cancelled by user during " + std::string(c) + " after 2 entries\n$");  // the root and docs
    }
}

}  // namespace
}  // namespace ovl::files
