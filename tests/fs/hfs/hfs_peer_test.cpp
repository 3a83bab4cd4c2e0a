// Volumes of the test builder read by 7zz as well: HFS+ and HFSX volumes and an HFS+ volume in
// an HFS wrapper, with a resource fork, a file fragmented into the extents-overflow tree, a
// decomposed name and a hard link. Every file and resource fork 7zz extracts must have the
// bytes the reader maps; the hard link is listed by both and extracted by neither of them
// with content (7zz writes it empty, the reader refuses it).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fs/hfs/hfs_reader.h"
#include "fs/hfs/hfs_test_volume.h"
#include "test_support/external_tools.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"
#include "test_support/volume_walk.h"

namespace ovl::fs::hfs {
namespace {

using test::HfsTestEntry;
using test::HfsTestVolume;
using test::MemoryImageSource;

std::vector<std::uint8_t> sampleVolume(bool hfsx) {
    HfsTestVolume v(256, hfsx);
    v.folder(16, 2, u"folder");
    v.file(17, 16, u"data.bin", test::hfsTestPattern(10000, 1), test::hfsTestPattern(5000, 2));
    HfsTestEntry& link = v.file(18, 2, u"hard link", {});
    link.fileType = 0x686C6E6B;     // "hlnk"
    link.fileCreator = 0x6866732B;  // "hfs+"
    link.linkTarget = 40;
    HfsTestEntry& fragmented = v.file(19, 2, u"fragmented", test::hfsTestPattern(20 * 4096 - 100, 3));
    for (std::uint32_t i = 0; i < 20; ++i) fragmented.dataExtents.push_back({200 + 2 * i, 1});
    v.file(20, 2, u"Cafe\u0301", {'x'});
    if (hfsx) v.file(21, 2, u"CAFE\u0301", {'y', 'y'});
    return v.build();
}

// path -> bytes of every file and resource fork ("path:rsrc") the reader maps; unmapped files
// (an unsupported reason) with empty bytes.
void readAll(HfsReader& reader, image::ImageSource& image, const fs::ImageFile& folder,
             std::map<std::string, std::vector<std::uint8_t>>& out) {
    for (const fs::ImageFile& entry : reader.list(folder)) {
        if (entry.directory) {
            readAll(reader, image, entry, out);
            continue;
        }
        if (!entry.unsupportedReason.empty()) {
            out[entry.path] = {};
            continue;
        }
        out[entry.path] = test::layoutBytes(image, reader.layout(entry));
        for (const fs::ImageFile& stream : reader.namedStreams(entry)) {
            out[entry.path + ":rsrc"] = test::layoutBytes(image, reader.layout(stream));
        }
    }
}

TEST(HfsPeer, SevenZipExtractsWhatTheReaderMaps) {
    if (!test::haveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"HFS+", sampleVolume(false)},
        {"HFSX", sampleVolume(true)},
        {"wrapped", HfsTestVolume::wrap(sampleVolume(false))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryImageSource image(c.bytes);
        HfsReader reader(image, {1, 0, c.bytes.size(), "HFS+"});
        std::map<std::string, std::vector<std::uint8_t>> mapped;
        readAll(reader, image, reader.resolve(""), mapped);

        test::TempDir dir;
        const std::filesystem::path volume = dir.path() / "volume.img";
        test::writeWholeFile(volume, std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()));
        const std::filesystem::path out = dir.path() / "out";
        ASSERT_TRUE(test::runShell("7zz x -sns -o" + test::shellQuote(out.string()) + " " +
                                   test::shellQuote(volume.string()) + " >/dev/null 2>&1"));
        // 7zz puts everything under a folder named after the volume.
        std::map<std::string, std::vector<std::uint8_t>> extracted;
        const std::filesystem::path root = out / "root";
        for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
            if (!item.is_regular_file()) continue;
            const std::vector<unsigned char> data = test::readFileBytes(item.path());
            extracted[std::filesystem::relative(item.path(), root).string()] = {data.begin(), data.end()};
        }
        EXPECT_EQ(mapped, extracted);
        EXPECT_EQ(mapped.count("hard link"), 1u);
    }
}

}  // namespace
}  // namespace ovl::fs::hfs
