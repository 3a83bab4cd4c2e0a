/*
 * Writes manifests with backslashes in their chunk names to a temporary directory and reads them
 * back through the checked reader. One valid manifest shows the normalised names and hash; copies
 * of it with a single bad name then show which rule refuses each.
 */
#include "archive/manifest_check.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/manifest_writer.h"
#include "test_support/error_text.h"
#include "test_support/manifest_samples.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

// A manifest another program wrote names its chunks with '\' between folders: every command
// reads the names with '/', and the path rules still refuse whatever leaves the archive.
TEST(ReadCheckedManifest, ReadsChunkNamesInTheirNormalFormUnderThePathRules) {
    test::TempDir dir;
    ArchiveManifest written = test::fullManifest();
    // The second chunk below covers 5 raw bytes, so the image size stays equal to the sum of both
    // chunks.
    written.integrity.raw_image_size = written.chunks[0].raw_covered + 5;
    written.chunks[0].filename = "chunks\\image.img.zst.part0001";
    written.chunks[0].sha256 = std::string(64, 'A');
    written.chunks[1] = {"chunks\\more\\image.img.zst.part0002", 10, 5, std::string(64, 'b')};
    writeManifest(dir.path(), written);
    const ArchiveManifest read = readCheckedManifest(dir.path());
    ASSERT_EQ(read.chunks.size(), 2u);
    EXPECT_EQ(read.chunks[0].filename, "chunks/image.img.zst.part0001");
    EXPECT_EQ(read.chunks[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(read.chunks[1].filename, "chunks/more/image.img.zst.part0002");
    EXPECT_EQ(read.chunks[1].compressed_size, 10u);
    EXPECT_EQ(read.chunks[1].raw_covered, 5u);

    const std::string prefix = "invalid manifest.toml in " + dir.path().string() + ": chunk 2 filename";
    // The rules see the name after '\' has become '/': a leading backslash makes the path
    // absolute, and a doubled one leaves an empty component. The last name differs from the first
    // chunk's only in case and still counts as a duplicate.
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"..\\image.img.zst.part0002", prefix + " contains a traversal path component"},
        {"chunks\\..\\..\\image.img.zst.part0002", prefix + " contains a traversal path component"},
        {"\\chunks\\image.img.zst.part0002", prefix + " must be a non-empty relative file path"},
        {"chunks\\\\image.img.zst.part0002", prefix + " contains an empty path component"},
        {"C:\\chunks\\image.img.zst.part0002", prefix + " contains a Windows-invalid filename character"},
        {"CHUNKS\\image.img.zst.part0001",
         "invalid manifest.toml in " + dir.path().string() +
             ": archive manifest has duplicate chunk path: CHUNKS/image.img.zst.part0001"},
    };
    for (const auto& c : cases) {
        // Starting from a fresh copy keeps the chunk name the only thing wrong in each case.
        ArchiveManifest refused = written;
        refused.chunks[1].filename = c.name;
        writeManifest(dir.path(), refused);
        EXPECT_EQ(test::errorOf([&] { readCheckedManifest(dir.path()); }), c.message) << c.name;
    }
}

}  // namespace
}  // namespace ovl::archive
