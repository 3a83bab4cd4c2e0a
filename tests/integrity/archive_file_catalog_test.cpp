/*
 * Checks where an archive's list of files comes from and when it is refused. The loader takes
 * files.sha256 first and turns to image-files.tsv when that is absent; the second must have a
 * matching entry in MANIFEST.sha256 and name the archive's own image. Both end up as the same kind
 * of entries, though those from files.sha256 carry no state or volume and those from the image
 * catalog no hash. The tests change one file at a time in a temporary folder and compare the exact
 * error, where an empty text means success, so leftovers of one step decide what the next one
 * sees.
 */
#include "integrity/archive_file_catalog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "archive/checksum_list.h"
#include "files/image_catalog.h"
#include "files/image_catalog_store.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::integrity {
namespace {
namespace fs = std::filesystem;
using test::errorOf;
using test::writeText;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// An image catalog of the archive's image with a folder, two files and a named stream.
std::string imageCatalogText(const std::string& imageSha256) {
    files::ImageCatalog catalog;
    catalog.imageSha256 = imageSha256;
    // Only the two rows of kind "file" come out of the loader; the folders and the stream are left
    // out. The volume number turns into a leading folder, so the partial row becomes
    // volume-1/Docs/Report.txt, and equal paths on two volumes would stay apart.
    catalog.entries = {{1, "FAT16", "", "", "directory", "intact", "", 0, 0},
                       {1, "FAT16", "Docs", "", "directory", "intact", "", 0, 0},
                       {1, "FAT16", "Docs/Report.txt", "", "file", "partial", "2 bytes lost", 10, 2},
                       {2, "NTFS", "a.bin", "", "file", "intact", "", 3, 0},
                       {2, "NTFS", "a.bin", "meta", "stream", "intact", "", 1, 0}};
    return files::writeImageCatalog(catalog);
}

TEST(ArchiveFileCatalogTest, ReadsFilesSha256Strictly) {
    test::TempDir tmp;
    const fs::path dir = tmp.path();
    // The long lines sit on either side of a limit of 1048576 bytes. A hash takes 64 and the two
    // spaces 2, so 1048576 - 66 more characters fill a line exactly, and one more makes it too
    // long. The last case has no line end at all, so the limit must hold without one. Duplicates
    // are found regardless of letter case, and the message gives the path as the later line spells
    // it.
    const struct {
        std::string text;
        std::string message;  // empty: loads
    } cases[] = {
        {kA + "  one.txt\r\n" + kB + "  sub\\Two.txt\n", ""},
        {kA + "  one.txt\n\n" + kB + "  two.txt\n", "blank files.sha256 line 2"},
        {"\n", "blank files.sha256 line 1"},
        {kA + "  one.txt\n\r\n", "blank files.sha256 line 2"},
        {kA + "  \n", "malformed files.sha256 line 1"},
        {kA + " x.txt\n", "malformed files.sha256 line 1"},
        {std::string(63, 'a') + "g  x.txt\n", "files.sha256 line 1 hash must be exactly 64 hexadecimal characters"},
        {kA + "  ../x.txt\n", "files.sha256 line 1 path contains a traversal path component"},
        {kA + "  Read.me\n" + kB + "  READ.ME\n", "duplicate files.sha256 path at line 2: READ.ME"},
        // at the line limit once its CR is dropped: the path rule refuses it, not the line rule
        {kA + "  " + std::string(1048576 - 66, 'x') + "\r\n", "files.sha256 line 1 path is too long"},
        {kA + "  " + std::string(1048576 - 65, 'x') + "\n", "files.sha256 line 1 is too long"},
        {kA + "  one\n" + kA + "  " + std::string(3 << 20, 'x'), "files.sha256 line 2 is too long"},
    };
    for (const auto& c : cases) {
        writeText(dir / "files.sha256", c.text);
        // Some texts run to megabytes, so a failure prints just their first 100 characters.
        EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }), c.message) << c.text.substr(0, 100);
    }

    // Hashes come back in lower case and backslashes as slashes, so later comparisons need not
    // care how the list was written.
    std::string upper = kA;
    for (char& ch : upper) ch = 'A';
    writeText(dir / "files.sha256", upper + "  one.txt\r\n" + kB + "  sub\\Two.txt\n");
    const ArchiveFileCatalog catalog = loadFileCatalog(dir);
    ASSERT_EQ(catalog.entries.size(), 2u);
    EXPECT_EQ(catalog.entries[0].sha256, kA);
    EXPECT_EQ(catalog.entries[1].path, "sub/Two.txt");
    EXPECT_EQ(catalog.entries[1].state, "");
    EXPECT_EQ(catalog.entries[1].volume, 0u);
    EXPECT_FALSE(catalog.partial);
}

// The list is read from the descriptor whose owner was checked: one of an account that does not
// count (put at the name after the command's first look, in a folder others may write) is named,
// not read; one of root's, the running account's or the folder owner's is read.
TEST(ArchiveFileCatalogTest, AListOfAnotherAccountIsNamedNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "archive";
    writeText(dir / "files.sha256", kA + "  evil.txt\n");
    // Running as root, the test owns this folder, so owner 0 is root, the running account and the
    // folder's owner at once, while 4321 is none of them.
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    const struct {
        unsigned owner;
        std::string message;  // empty: read
    } cases[] = {
        {0, ""},
        {4321,
         "files.sha256 belongs to another account (4321); if it is this archive's own, give it to the archive "
         "folder's owner, otherwise restore it from another copy of the archive"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chown((dir / "files.sha256").c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }), c.message) << c.owner;
        // The scan that hands entries to a callback must apply the same owner check as the loader.
        // The callback does nothing because only the error matters here.
        files::ImageCatalogScanMemory memory;
        EXPECT_EQ(errorOf([&] {
                      scanFileCatalog(
                          dir, [](const FileCatalogEntryView&) {}, memory);
                  }),
                  c.message)
            << c.owner;
    }
}

TEST(ArchiveFileCatalogTest, SkippedMarkerMakesTheListPartialOrIsRefused) {
    test::TempDir tmp;
    const fs::path dir = tmp.path();
    // An empty marker is enough: its presence, not its content, makes the list partial.
    writeText(dir / "files.sha256", kA + "  one.txt\n");
    writeText(dir / "files.skipped.txt", "");
    EXPECT_TRUE(loadFileCatalog(dir).partial);
    fs::remove(dir / "files.skipped.txt");
    // A folder under the marker's name is an error; taking it for no marker would pass a partial
    // list off as a full one.
    fs::create_directory(dir / "files.skipped.txt");
    EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }), "files.skipped.txt is not a direct regular file");
    fs::remove(dir / "files.skipped.txt");
    writeText(dir / "elsewhere.txt", "");
    // The link leads to a regular file, so a check that followed links would accept it.
    fs::create_symlink(dir / "elsewhere.txt", dir / "files.skipped.txt");
    EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }), "files.skipped.txt is not a direct regular file");
}

TEST(ArchiveFileCatalogTest, FallsBackToTheTrustedImageCatalog) {
    test::TempDir tmp;
    const test::TestArchive archive = test::buildTestArchive(tmp.path() / "a", test::oneChunkArchiveOptions());
    const fs::path& dir = archive.dir;
    EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }),
              "the archive " + dir.string() +
                  " has no files catalog (neither files.sha256 nor image-files.tsv): make one from its image with "
                  "\"ostrandvale-cli index-image " +
                  dir.string() + "\", or from the mounted drive with \"ostrandvale-cli index-files " + dir.string() +
                  " <mounted-root>\"");
    // A list that is there but cannot be opened is named as such.
    fs::create_symlink(dir / "elsewhere.sha256", dir / "files.sha256");
    // The link's target does not exist. A check that followed the link would find nothing and
    // wrongly advise making a new catalog.
    EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }),
              "failed to open files.sha256: " + (dir / "files.sha256").string());
    // While anything stands under this name the image catalog is not consulted, so it has to go
    // before the next step.
    fs::remove(dir / "files.sha256");

    writeText(dir / "image-files.tsv", imageCatalogText(archive.manifest.integrity.raw_image_sha256));
    EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }),
              "untrusted image catalog: MANIFEST.sha256 has no entry for image-files.tsv");
    // Rebuilding the checksum list gives image-files.tsv its entry, which is all that changes
    // between the refusal above and the load below.
    archive::buildChecksumListUnguarded(dir);
    const ArchiveFileCatalog catalog = loadFileCatalog(dir);
    ASSERT_EQ(catalog.entries.size(), 2u);
    EXPECT_EQ(catalog.entries[0].path, "volume-1/Docs/Report.txt");
    EXPECT_EQ(catalog.entries[0].state, "partial");
    EXPECT_EQ(catalog.entries[0].sha256, "");
    EXPECT_EQ(catalog.entries[1].path, "volume-2/a.bin");
    EXPECT_EQ(catalog.entries[1].volume, 2u);
    EXPECT_FALSE(catalog.partial);

    // files.sha256 wins when both are there
    writeText(dir / "files.sha256", kA + "  only.txt\n");
    // One entry instead of the image catalog's two shows which list was read.
    ASSERT_EQ(loadFileCatalog(dir).entries.size(), 1u);
    fs::remove(dir / "files.sha256");

    writeText(dir / "image-files.tsv", imageCatalogText(kA));
    // With the checksum list rebuilt the catalog's bytes match their entry, so the load gets as
    // far as comparing image hashes and fails there.
    archive::buildChecksumListUnguarded(dir);
    EXPECT_EQ(errorOf([&] { loadFileCatalog(dir); }), "image catalog belongs to another image");
    // The added space changes the file after its checksum was recorded. The list must not be
    // rebuilt here, or the mismatch would be gone.
    writeText(dir / "image-files.tsv", imageCatalogText(archive.manifest.integrity.raw_image_sha256) + " ");
    // Only the start of the message is compared; rfind from position 0 returns 0 just when the
    // text begins with it.
    EXPECT_EQ(errorOf([&] { files::loadImageCatalog(dir); }).rfind("untrusted image catalog: ", 0), 0u);
    fs::remove(dir / "image-files.tsv");
    EXPECT_EQ(errorOf([&] { files::loadImageCatalog(dir); }), "invalid image catalog file");
    writeText(dir / "elsewhere.tsv", imageCatalogText(archive.manifest.integrity.raw_image_sha256));
    // A link to a good catalog gets the same refusal as a missing file.
    fs::create_symlink(dir / "elsewhere.tsv", dir / "image-files.tsv");
    EXPECT_EQ(errorOf([&] { files::loadImageCatalog(dir); }), "invalid image catalog file");
}

}  // namespace
}  // namespace ovl::integrity
