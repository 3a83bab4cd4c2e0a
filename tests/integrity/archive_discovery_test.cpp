#include "integrity/archive_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "archive/archive_path_rules.h"
#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::errorOf;

void makeArchive(const fs::path& dir) { test::writeText(dir / "manifest.toml", "[tool]\n"); }

TEST(ArchiveDiscovery, FindsRootsAndTheirChildrenOnceInKeyOrder) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path()) / "root";
    makeArchive(root);
    makeArchive(root / "b-archive");
    makeArchive(root / "A-archive");
    makeArchive(root / "a-archive");
    makeArchive(root / "deeper" / "nested");                  // two levels down: not searched
    fs::create_directories(root / "fake" / "manifest.toml");  // a folder named manifest.toml
    test::writeText(root / "loose-file", "x");
    const fs::path other = fs::canonical(tmp.path()) / "other";
    makeArchive(other / "c");
    fs::create_directory_symlink(root / "b-archive", other / "link-to-b");

    const std::vector<fs::path> found = discoverArchives({root, other, root / "." / "a-archive", root});
    const std::vector<fs::path> expected = {other / "c", root, root / "A-archive", root / "a-archive",
                                            root / "b-archive"};
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(discoverArchives({root / "deeper" / "nested" / ".."}).size() == 1);
    EXPECT_TRUE(discoverArchives({root / "fake"}).empty());
}

// A FIFO under the manifest's name makes an archive as a file there would: a set run then counts
// it failed when its manifest is refused, instead of passing over it unseen.
TEST(ArchiveDiscovery, AManifestThatIsNoFileOrFolderStillMakesAnArchive) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path()) / "root";
    makeArchive(root / "file");
    fs::create_directories(root / "fifo");
    ASSERT_EQ(mkfifo((root / "fifo" / "manifest.toml").c_str(), 0600), 0);
    fs::create_directories(root / "folder" / "manifest.toml");
    fs::create_directories(root / "none");
    EXPECT_EQ(discoverArchives({root}), (std::vector<fs::path>{root / "fifo", root / "file"}));
}

TEST(ArchiveDiscovery, GivenDirectoriesMustExistAsDirectories) {
    TempDir tmp;
    const fs::path file = tmp.path() / "file";
    test::writeText(file, "x");
    const fs::path missing = tmp.path() / "missing";
    EXPECT_EQ(errorOf([&] { discoverArchives({missing}); }),
              "archive root cannot be inspected: " + missing.string() + ": errno 2: No such file or directory");
    EXPECT_EQ(errorOf([&] { discoverArchives({file}); }), "archive root is not a directory: " + file.string());
    EXPECT_EQ(errorOf([&] { canonicalDirectory(file, "replica archive"); }),
              "replica archive is not a directory: " + file.string());
    EXPECT_EQ(canonicalDirectory(tmp.path() / "." / ".", "target archive"), fs::canonical(tmp.path()));
}

TEST(ArchiveDiscovery, AnUnattendedSearchRecordsWhatItCannotExamineAndGoesOn) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path root = base / "root";
    makeArchive(root / "good");
    fs::create_directories(root / "looping");
    fs::create_symlink("manifest.toml", root / "looping" / "manifest.toml");
    // An archive folder's manifest is looked at from the folder: a link there is refused.
    fs::create_directories(root / "linked");
    fs::create_symlink(root / "good" / "manifest.toml", root / "linked" / "manifest.toml");
    fs::create_symlink("self", root / "self");
    const fs::path missing = base / "missing-share";
    const fs::path other = base / "other";
    makeArchive(other / "x");

    // The throwing search stops at the first of them.
    EXPECT_EQ(errorOf([&] {
                  discoverArchives({missing, root, other});
              }),
              "archive root cannot be inspected: " + missing.string() + ": errno 2: No such file or directory");

    std::vector<DiscoveryFailure> failures;
    const std::vector<fs::path> found = discoverArchives({missing, root, other}, failures);
    EXPECT_EQ(found, (std::vector<fs::path>{other / "x", root / "good"}));
    std::vector<std::pair<fs::path, std::string>> seen;
    for (const DiscoveryFailure& f : failures) seen.emplace_back(f.path, f.message);
    std::sort(seen.begin() + 1, seen.end());  // the order of a folder listing is the system's
    const std::string loop = "errno 40: Too many levels of symbolic links";
    const std::vector<std::pair<fs::path, std::string>> expected = {
        {missing, "archive root cannot be inspected: " + missing.string() + ": errno 2: No such file or directory"},
        {root / "linked", test::linkRefusal(root / "linked" / "manifest.toml")},
        {root / "looping", test::linkRefusal(root / "looping" / "manifest.toml")},
        {root / "self", "cannot inspect child of archive root " + root.string() + ": " + loop},
    };
    EXPECT_EQ(seen, expected);

    failures.clear();
    EXPECT_TRUE(discoverArchives({base / "other" / "x" / "manifest.toml"}, failures).empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message, "archive root is not a directory: " + (other / "x" / "manifest.toml").string());
}

// A lost+found that cannot be examined (here its manifest.toml is a link, which is refused; on a
// real drive it may be read by root alone) is passed over only at the top of a mounted
// filesystem; anywhere else it still ends a search, or is recorded by an unattended one.
TEST(ArchiveDiscovery, TheLostAndFoundAtTheTopOfAMountedFilesystemIsNoCandidate) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path drive = base / "drive";  // a filesystem mounted here
    const fs::path bound = base / "bound";  // a folder inside one, bound here
    const fs::path plain = base / "plain";  // no mount
    for (const fs::path& root : {drive, bound, plain}) {
        makeArchive(root / "archive");
        fs::create_directories(root / "lost+found");
        fs::create_symlink(root / "archive" / "manifest.toml", root / "lost+found" / "manifest.toml");
    }
    makeArchive(drive / "deeper" / "lost+found");  // not at the top: still an archive when one
    const fs::path mountInfo = base / "mountinfo";
    std::string table = "22 1 254:0 / / rw - ext4 /dev/vda rw\n";
    table += "40 22 8:1 / " + drive.string() + " rw - ext4 /dev/sdz1 rw\n";
    table += "41 22 8:1 /shelf " + bound.string() + " rw - ext4 /dev/sdz1 rw\n";
    test::writeText(mountInfo, table);

    EXPECT_EQ(discoverArchives({drive}, mountInfo), (std::vector<fs::path>{drive / "archive"}));
    EXPECT_EQ(discoverArchives({drive / "deeper"}, mountInfo),
              (std::vector<fs::path>{drive / "deeper" / "lost+found"}));
    for (const fs::path& root : {bound, plain}) {
        EXPECT_EQ(errorOf([&] { discoverArchives({root}, mountInfo); }),
                  test::linkRefusal(root / "lost+found" / "manifest.toml"))
            << root;
    }
    // Without a mount table every lost+found is a candidate, as any other folder.
    EXPECT_EQ(errorOf([&] { discoverArchives({drive}, base / "no-mountinfo"); }),
              test::linkRefusal(drive / "lost+found" / "manifest.toml"));

    std::vector<DiscoveryFailure> failures;
    EXPECT_EQ(discoverArchives({plain, drive, bound}, failures, mountInfo),
              (std::vector<fs::path>{bound / "archive", drive / "archive", plain / "archive"}));
    std::vector<fs::path> failed;
    for (const DiscoveryFailure& f : failures) failed.push_back(f.path);
    EXPECT_EQ(failed, (std::vector<fs::path>{plain / "lost+found", bound / "lost+found"}));
}

TEST(ArchivePathRules, DirectoryKeysCompareNormalFormsWithoutCaseFolding) {
    EXPECT_EQ(archive::directoryKey("/srv/a/./b/../c/"), archive::directoryKey("/srv/a/c"));
    EXPECT_NE(archive::directoryKey("/srv/Archive"), archive::directoryKey("/srv/archive"));
    EXPECT_LT(archive::directoryKey("/srv/a"), archive::directoryKey("/srv/a-b"));
    EXPECT_LT(archive::directoryKey("/srv/Z"), archive::directoryKey("/srv/a"));
}

TEST(ArchivePathRules, MembersStayInsideTheArchive) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "archive";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(archive / "sub");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, archive / "escape");
    fs::create_directory_symlink(archive / "sub", archive / "inner");

    EXPECT_EQ(archive::resolveArchiveMember(archive, "a\\b.bin"), archive / "a/b.bin");
    EXPECT_EQ(archive::resolveArchiveMember(archive, "top.bin"), archive / "top.bin");
    EXPECT_EQ(archive::resolveArchiveMember(archive, "sub/x"), archive / "sub/x");
    // A link on the way is refused, whether it stays inside the folder or leads out of it.
    for (const char* member : {"escape/file.bin", "inner/x", "escape/deeper/x"}) {
        EXPECT_EQ(errorOf([&] { archive::resolveArchiveMember(archive, member); }),
                  "archive member path passes through a symbolic link: " + (archive / member).string())
            << member;
    }
    EXPECT_EQ(errorOf([&] { archive::resolveArchiveMember(archive, "../x"); }),
              "archive member path contains a traversal path component");

    EXPECT_TRUE(archive::isPathInside(archive, archive));
    EXPECT_TRUE(archive::isPathInside(archive / "sub" / "new", archive));
    EXPECT_FALSE(archive::isPathInside(outside, archive));
    EXPECT_FALSE(archive::isPathInside(archive / "escape" / "f", archive));
    EXPECT_FALSE(archive::isPathInside(tmp.path() / "archive-2", archive));
}

}  // namespace
}  // namespace ovl::integrity
