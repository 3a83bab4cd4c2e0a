#include "archive/checksum_list.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_guides.h"
#include "archive/archive_path_order.h"
#include "archive/file_hash.h"
#include "archive/listed_files_check.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/digest.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::listLine;
using test::readFileText;
using test::writeText;

std::string listOf(const fs::path& dir) { return readFileText(dir / "MANIFEST.sha256"); }

std::vector<std::string> listedPaths(const fs::path& dir) {
    std::vector<std::string> paths;
    const std::string text = listOf(dir);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        paths.push_back(text.substr(at + 66, end - at - 66));
        at = end + 1;
    }
    return paths;
}

TEST(PathOrder, SeparatorRanksBelowEveryCharacterAndUtf16UnitsDecide) {
    // U+1F600 (a surrogate pair in UTF-16) sorts below U+FF21, although its UTF-8 bytes are higher.
    std::vector<std::string> paths = {"a.txt", "a-b", "B.txt", "a/x", "ab", "a", "\xEF\xBC\xA1", "\xF0\x9F\x98\x80",
                                      "a/x/y", "a/x-"};
    sortInPathOrder(paths);
    const std::vector<std::string> expected = {
        "B.txt", "a", "a/x", "a/x/y", "a/x-", "a-b", "a.txt", "ab", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"};
    EXPECT_EQ(paths, expected);
    EXPECT_TRUE(pathOrderLess("a/b", "a-b"));
    EXPECT_FALSE(pathOrderLess("a-b", "a/b"));
    EXPECT_FALSE(pathOrderLess("a", "a"));
}

TEST(ChecksumListBuild, ListsEveryFileInPathOrderWithoutTheRootListLogAndCaptureJournal) {
    test::TempDir dir;
    const fs::path a = dir.path();
    writeText(a / "B.txt", "B");
    writeText(a / "a.txt", "a");
    writeText(a / "a-b", "dash");
    writeText(a / "a" / "x", "x");
    writeText(a / "archive.log", "log");
    writeText(a / "MANIFEST.sha256", "old");
    writeText(a / "sub" / "archive.log", "nested log");
    writeText(a / "sub" / "MANIFEST.sha256", "nested list");
    // A finishing capture removes its journal right after the list is built.
    writeText(a / "capture-state.toml", "state = \"complete\"");
    writeText(a / "sub" / "capture-state.toml", "nested");
    fs::create_directories(a / "empty-folder");

    buildChecksumListUnguarded(a);
    EXPECT_EQ(listOf(a), listLine("B", "B.txt") + listLine("x", "a/x") + listLine("dash", "a-b") +
                             listLine("a", "a.txt") + listLine("nested list", "sub/MANIFEST.sha256") +
                             listLine("nested log", "sub/archive.log") + listLine("nested", "sub/capture-state.toml"));
}

TEST(ChecksumListBuild, ASecondBuildWithTheFirstDigestsListsWhatAFreshBuildLists) {
    // The capture lists the archive, adds a file, and lists it again.
    test::TempDir dir;
    const fs::path a = dir.path();
    writeText(a / "image.img.zst.part0001", std::string(3 << 20, 'z'));
    writeText(a / "recovery" / "image.img.zst.part0001.par2", "par2");
    writeText(a / "same-size.txt", "before");
    writeText(a / "gone.txt", "gone");
    ChecksumListDigests digests;
    buildChecksumListUnguarded(a, &digests);
    EXPECT_EQ(digests.files.size(), 4u);

    writeText(a / "image-catalog-unavailable.txt", "catalog");
    writeText(a / "same-size.txt", "after!");
    fs::last_write_time(a / "same-size.txt", fs::last_write_time(a / "same-size.txt") + std::chrono::seconds(5));
    fs::remove(a / "gone.txt");
    buildChecksumListUnguarded(a, &digests);
    const std::string twice = listOf(a);
    buildChecksumListUnguarded(a);
    EXPECT_EQ(twice, listOf(a));
    EXPECT_NE(twice.find(listLine("after!", "same-size.txt")), std::string::npos);

    // A file of the same size and time is taken as unchanged: it is not read again.
    const auto stamp = fs::last_write_time(a / "same-size.txt");
    writeText(a / "same-size.txt", "again!");
    fs::last_write_time(a / "same-size.txt", stamp);
    buildChecksumListUnguarded(a, &digests);
    EXPECT_EQ(listOf(a), twice);
}

// A capture hands over the digests it took while writing its parts: the list takes them without
// reading the parts (a noted digest that is not the file's own shows it was not read), and a
// part whose size is not the noted one, or that is missing, is read.
TEST(ChecksumListBuild, DigestsNotedWhileWritingAreTakenWithoutReadingThePart) {
    test::TempDir dir;
    const fs::path a = dir.path();
    writeText(a / "image.img.zst.part0001", "first part");
    writeText(a / "image.img.zst.part0002", "second part");
    writeText(a / "manifest.toml", "m");
    const std::string noted = core::sha256Hex("as written", 10);
    ChecksumListDigests digests;
    noteWrittenDigest(digests, a, "image.img.zst.part0001", 10, noted);
    noteWrittenDigest(digests, a, "image.img.zst.part0002", 99, noted);  // grew since: read again
    noteWrittenDigest(digests, a, "image.img.zst.part0003", 10, noted);  // not there: nothing noted
    EXPECT_EQ(digests.files.size(), 1u);
    buildChecksumListUnguarded(a, &digests);
    EXPECT_EQ(listOf(a), noted + "  image.img.zst.part0001\n" + listLine("second part", "image.img.zst.part0002") +
                             listLine("m", "manifest.toml"));
}

TEST(ChecksumListBuild, AnArchiveWithOnlyTheListAndLogGivesAnEmptyList) {
    test::TempDir dir;
    writeText(dir.path() / "MANIFEST.sha256", "stale\n");
    writeText(dir.path() / "archive.log", "log\n");
    buildChecksumListUnguarded(dir.path());
    EXPECT_EQ(listOf(dir.path()), "");
}

TEST(ChecksumListBuild, LinksAndTemporariesAreHandledSafely) {
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    writeText(a / "data" / "target.bin", "target");
    fs::create_symlink("data/target.bin", a / "alias.bin");    // never followed: no file of the archive
    fs::create_symlink("data", a / "linked-folder");           // not descended into
    fs::create_symlink("missing", a / "dangling");             // not a file
    writeText(a / "notes.txt.ostrandvale-tmp.123.4", "half");  // a crashed atomic write
    writeText(dir.path() / "outside.txt", "secret");
    fs::create_symlink("../outside.txt", a / "leak.txt");  // never read
    buildChecksumListUnguarded(a);
    EXPECT_EQ(listOf(a), listLine("target", "data/target.bin"));

    // Under the archive's boundary, as the commands build it, a link is refused, not passed
    // over, and the prior list stays.
    writeText(a / "MANIFEST.sha256", "prior\n");
    const platform::FolderBoundary boundary(a);
    const std::string refusal = test::errorOf([&] { buildChecksumListUnguarded(a); });
    EXPECT_EQ(refusal.rfind("archive member path passes through a symbolic link: " + a.string() + "/", 0), 0u)
        << refusal;
    EXPECT_EQ(listOf(a), "prior\n");
}

// Runs in a child that gives up root first, since root opens every file.
TEST(ChecksumListBuildDeathTest, AnUnreadableFileEndsTheBuildAndKeepsThePriorList) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    writeText(dir.path() / "MANIFEST.sha256", "prior\n");
    writeText(dir.path() / "locked.bin", "x");
    fs::permissions(dir.path() / "locked.bin", fs::perms::none);
    // The child writes the list: the folder is its own and no other account's to write, so that
    // root's unlisted file there is one the list would take.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    }
    const std::string expected = "failed to open for hashing: " + (dir.path() / "locked.bin").string();
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
                std::exit(4);
            }
            try {
                buildChecksumListUnguarded(dir.path());
            } catch (const ToolError& e) {
                std::exit(e.what() == expected && listOf(dir.path()) == "prior\n" ? 0 : 2);
            }
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// An archive with both documents and a list that covers them, and its guard.
struct GuardedArchive {
    test::TempDir dir;
    ChecksumGuard guard;
    GuardedArchive() {
        writeText(path() / "README.txt", readmeText());
        writeText(path() / "RECOVERY.md", recoveryText());
        writeText(path() / "manifest.toml", "[tool]\n");
        buildChecksumListUnguarded(path());
        guard = preflightSurvivalDocuments(path());
    }
    const fs::path& path() const { return dir.path(); }
};

void expectRefusal(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        FAIL() << "expected: " << message;
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(ChecksumListReplace, RebuildsUnderAnIntactGuard) {
    GuardedArchive archive;
    writeText(archive.path() / "ARCHIVE_STATUS.txt", "state=complete\n");
    replaceChecksumList(archive.path(), archive.guard);
    EXPECT_EQ(listedPaths(archive.path()),
              (std::vector<std::string>{"ARCHIVE_STATUS.txt", "README.txt", "RECOVERY.md", "manifest.toml"}));
}

TEST(ChecksumListReplace, RefusesWhenTheDocumentsOrThePriorListChanged) {
    const std::string prefix = "refusing to replace MANIFEST.sha256 because ";
    {
        GuardedArchive archive;
        const std::string prior = listOf(archive.path());
        fs::remove(archive.path() / "README.txt");
        expectRefusal([&] { replaceChecksumList(archive.path(), archive.guard); },
                      prefix + "protected README.txt is unreadable: failed to open for hashing: " +
                          (archive.path() / "README.txt").string());
        EXPECT_EQ(listOf(archive.path()), prior);
    }
    {
        GuardedArchive archive;
        writeText(archive.path() / "RECOVERY.md", "edited");
        expectRefusal([&] { replaceChecksumList(archive.path(), archive.guard); },
                      prefix + "protected RECOVERY.md changed after preflight");
    }
    {
        GuardedArchive archive;
        writeText(archive.path() / "MANIFEST.sha256", listOf(archive.path()) + "\n");
        expectRefusal([&] { replaceChecksumList(archive.path(), archive.guard); },
                      prefix + "the prior checksum list changed during this operation");
    }
}

// A command checks the listed files before it changes anything and rebuilds the list at its end.
// Whatever stands under a listed name by then is listed only with its listed bytes, unless this
// command wrote it there: an account that may rename entries in the folder could have put its own
// file there in between.
TEST(ChecksumListReplace, AListedFileKeepsItsListedBytesUnlessThisCommandWroteIt) {
    const std::string document = "specs/toml.md";
    const std::string documentText = "the format's text\n";
    const auto renameOver = [](const fs::path& archive, const std::string& name, const std::string& text,
                               bool otherOwner) {
        writeText(archive / "swap.tmp", text);
        if (otherOwner && geteuid() == 0) {
            ASSERT_EQ(::chown((archive / "swap.tmp").c_str(), 65534, 65534), 0);
        }
        fs::rename(archive / "swap.tmp", archive / name);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;  // between the check and the rebuild
        const char* refused;                          // the file named, or nullptr when listed
    };
    const Case cases[] = {
        {"another file renamed over a listed one",
         [&](const fs::path& a) { renameOver(a, document, "mallory's 17 bytes", true); }, "specs/toml.md"},
        {"a listed file rewritten in place", [&](const fs::path& a) { writeText(a / "manifest.toml", "[evil]\n"); },
         "manifest.toml"},
        // An honest copy may mix owners: the listed bytes are what count.
        {"the listed bytes in a file of another account's",
         [&](const fs::path& a) { renameOver(a, document, documentText, true); }, nullptr},
        {"a listed file this command rewrote",
         [](const fs::path& a) {
             core::writeStringAtomically(a / "ARCHIVE_STATUS.txt", "state=complete\n", "archive status");
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path a = dir.path();
        writeText(a / "README.txt", readmeText());
        writeText(a / "RECOVERY.md", recoveryText());
        writeText(a / "manifest.toml", "[tool]\n");
        writeText(a / "ARCHIVE_STATUS.txt", "state=repairing\n");
        fs::create_directory(a / "specs");
        writeText(a / document, documentText);
        buildChecksumListUnguarded(a);
        const ChecksumGuard guard = preflightSurvivalDocuments(a);
        requireListedFilesUnchanged(a, [](std::string_view) { return false; });
        const std::string prior = listOf(a);
        c.change(a);
        if (c.refused != nullptr) {
            expectRefusal([&] { replaceChecksumList(a, guard); },
                          "refusing to replace MANIFEST.sha256 because " + std::string(c.refused) +
                              " changed while the new inventory was being built; take it from another copy of this "
                              "archive, then run the command again");
            EXPECT_EQ(listOf(a), prior);
        } else {
            replaceChecksumList(a, guard);
            const std::string list = listOf(a);
            EXPECT_NE(list.find(listLine(readFileText(a / document), document)), std::string::npos) << list;
            EXPECT_NE(list.find(listLine(readFileText(a / "ARCHIVE_STATUS.txt"), "ARCHIVE_STATUS.txt")),
                      std::string::npos)
                << list;
        }
    }
}

TEST(ChecksumListStatus, TheStatusIsWrittenOnlyWhereTheListCanFollowIt) {
    struct Case {
        const char* list;  // the list's text; nullptr: no list
        bool written;      // the status changes
        bool listed;       // and the list gives it its new digest
    };
    const std::string old = "state=complete\n";
    const std::string other = listLine("a", "a.txt");
    const std::string withStatus = listLine(old, "ARCHIVE_STATUS.txt") + other;
    const Case cases[] = {
        {withStatus.c_str(), true, true},  // the list follows the status
        {other.c_str(), false, false},     // a list that names no status would find a file it does not list
        {"not a checksum list\n", false, false},
        {nullptr, true, false},  // no list: nothing is listed
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path a = dir.path();
        writeText(a / "a.txt", "a");
        writeText(a / "ARCHIVE_STATUS.txt", old);
        if (c.list != nullptr) writeText(a / "MANIFEST.sha256", c.list);
        const std::string digest = writeStatusBesideList(a, "failed", "repair failed: cancelled");
        const std::string status = readFileText(a / "ARCHIVE_STATUS.txt");
        EXPECT_EQ(status != old, c.written) << (c.list ? c.list : "no list");
        if (c.written) {
            EXPECT_EQ(status.substr(0, 13), "state=failed\n");
        }
        if (c.listed) {
            EXPECT_EQ(listOf(a), listLine(status, "ARCHIVE_STATUS.txt") + other);
            EXPECT_EQ(digest, core::sha256Hex(listOf(a).data(), listOf(a).size()));
        } else {
            EXPECT_EQ(digest, "");
            if (c.list != nullptr) {
                EXPECT_EQ(listOf(a), c.list);
            }
        }
    }
}

TEST(ChecksumListBuild, AGuardedBuildCatchesChangesMadeDuringTheWalk) {
    const std::string prefix = "refusing to replace MANIFEST.sha256 because ";
    {
        // The walk meets README.txt with bytes the guard does not know.
        GuardedArchive archive;
        writeText(archive.path() / "README.txt", "changed");
        expectRefusal([&] { buildChecksumList(archive.path(), &archive.guard); },
                      prefix + "protected README.txt changed while the new inventory was being built");
    }
    {
        GuardedArchive archive;
        fs::remove(archive.path() / "RECOVERY.md");
        expectRefusal([&] { buildChecksumList(archive.path(), &archive.guard); },
                      prefix +
                          "a protected RECOVERY.md or README.txt disappeared while the new inventory was being "
                          "built");
    }
    {
        GuardedArchive archive;
        writeText(archive.path() / "MANIFEST.sha256", "changed\n");
        expectRefusal([&] { buildChecksumList(archive.path(), &archive.guard); },
                      prefix + "the prior checksum list changed while the new inventory was being built");
        EXPECT_EQ(listOf(archive.path()), "changed\n");
    }
    {
        // Empty guard fields never match.
        GuardedArchive archive;
        ChecksumGuard empty;
        empty.priorListSha256 = archive.guard.priorListSha256;
        expectRefusal([&] { buildChecksumList(archive.path(), &empty); },
                      prefix + "protected README.txt changed while the new inventory was being built");
    }
}

TEST(FileHash, HashesInBlocksAndNamesUnopenableFiles) {
    test::TempDir dir;
    std::string big(kFileHashBlockSize * 2 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    writeText(dir.path() / "big", big);
    writeText(dir.path() / "exact", std::string(kFileHashBlockSize, 'e'));
    writeText(dir.path() / "empty", "");
    EXPECT_EQ(sha256File(dir.path() / "big"), test::sha256Of(big));
    EXPECT_EQ(sha256File(dir.path() / "exact"), test::sha256Of(std::string(kFileHashBlockSize, 'e')));
    EXPECT_EQ(sha256File(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hashFile(dir.path() / "empty", core::HashAlgorithm::SHA1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hashFile(dir.path() / "empty", core::HashAlgorithm::MD5), "d41d8cd98f00b204e9800998ecf8427e");
    expectRefusal([&] { sha256File(dir.path() / "absent"); },
                  "failed to open for hashing: " + (dir.path() / "absent").string());
    // A folder opens but cannot be read: a read error, never the digest of nothing.
    EXPECT_THROW(sha256File(dir.path()), ToolError);
}

}  // namespace
}  // namespace ovl::archive
