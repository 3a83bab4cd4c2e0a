/*
 * Indexes a folder tree into a checksum list and checks what lands on disk, using real temporary
 * directories. A fixture supplies a root to walk and an archive to write into; a test fills the
 * root, runs the index and reads back files.sha256 and, where entries were left out,
 * files.skipped.txt. Cases that need a permission refusal or a cancel request run in a child
 * process, so dropped privileges and process-wide settings never reach the other tests. Such a
 * child reports only through its exit code: 0 means the expectations held.
 */
#include "integrity/file_hash_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/tool_error.h"
#include "core/control.h"
#include "integrity/archive_file_catalog.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::listLine;
using test::readFileText;
using test::writeText;

// A mounted root and an archive beside it (not inside it).
struct CatalogFixture {
    // Declared first because root and archive are initialised from its path, and members are
    // initialised in declaration order.
    test::TempDir dir;
    fs::path root = dir.path() / "mounted";
    fs::path archive = dir.path() / "archive";
    CatalogFixture() {
        // Made explicitly since the empty-root test puts nothing in it, and a missing root is
        // refused.
        fs::create_directories(root);
        // Indexing refuses an archive directory without manifest.toml, so every fixture starts
        // with one.
        writeText(archive / "manifest.toml", "[tool]\n");
    }
    std::string catalog() const { return readFileText(archive / "files.sha256"); }
};

std::string failureOf(const fs::path& root, const fs::path& archive) {
    return test::errorOf([&] { indexMountedFiles(root, archive, {}); });
}

// The return value counts listed files, not directory entries: seven are made here, but the two
// links add nothing, which leaves five.
TEST(FileHashCatalog, ListsFilesByTheBytesOfTheirPathsWithProgress) {
    CatalogFixture f;
    writeText(f.root / "a" / "x", "x");
    writeText(f.root / "a-b", "dash");
    writeText(f.root / "B.txt", "B");
    writeText(f.root / "deep" / "er" / "name with space \xC3\xA9.txt", "accent");
    writeText(f.root / "data" / "target.bin", "target");
    fs::create_symlink("data/target.bin", f.root / "alias.bin");  // listed under its target, once
    fs::create_symlink("data", f.root / "linked-folder");         // not descended into
    // Stands for the leftover of an earlier, partial run. This run skips nothing, so the file must
    // be gone afterwards, or the new complete list would pass for a partial one.
    writeText(f.archive / "files.skipped.txt", "stale");

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    EXPECT_EQ(indexMountedFiles(f.root, f.archive,
                                [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }),
              5u);
    // Whole paths are compared byte by byte: 'B' (0x42) sorts before 'a' (0x61), and "a-b" before
    // "a/x" because '-' is 0x2D and '/' is 0x2F. Sorting folder by folder would put a/x first.
    EXPECT_EQ(f.catalog(), listLine("B", "B.txt") + listLine("dash", "a-b") + listLine("x", "a/x") +
                               listLine("target", "data/target.bin") +
                               listLine("accent", "deep/er/name with space \xC3\xA9.txt"));
    // Progress comes once per listed file, and the last call has done equal to total, here 5 of 5.
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{5}, std::uint64_t{5}));
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_FALSE(fs::exists(f.archive / "files.skipped.txt"));
}

TEST(FileHashCatalog, AnEmptyRootGivesAnEmptyCatalog) {
    CatalogFixture f;
    // Zero files is a valid result, not an error, and the progress callback may be left empty.
    EXPECT_EQ(indexMountedFiles(f.root, f.archive, {}), 0u);
    EXPECT_EQ(f.catalog(), "");
}

TEST(FileHashCatalog, RecordsWhatItSkipped) {
    CatalogFixture f;
    writeText(f.root / "kept.txt", "kept");
    // Lies beside the root, so the absolute link made next resolves to a real file that the walk
    // must still leave out.
    writeText(f.dir.path() / "host-file", "not on the volume");
    fs::create_symlink(f.dir.path() / "host-file", f.root / "absolute-link");
    // Written as it stands, this name would split one entry over two lines of the list.
    writeText(f.root / "line\nbreak", "odd");
    // The link names itself, so following it fails with the "Too many levels of symbolic links"
    // error expected below.
    fs::create_symlink("loop", f.root / "loop");  // its type cannot be read

    testing::internal::CaptureStderr();
    EXPECT_EQ(indexMountedFiles(f.root, f.archive, {}), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.catalog(), listLine("kept", "kept.txt"));
    const std::string skipped = readFileText(f.archive / "files.skipped.txt");
    EXPECT_TRUE(skipped.starts_with(
        "Some mounted filesystem entries were not indexed.\nfiles.sha256 is a partial file-level index.\n\n"))
        << skipped;
    // Each record is searched for on its own, so the test does not depend on the order in which
    // the walk meets the entries.
    EXPECT_NE(skipped.find("link leads outside the mounted root: " + (f.root / "absolute-link").string() + "\n"),
              std::string::npos);
    // The expected text holds a backslash and the letter n, two characters: the break is escaped
    // so that the record stays on one line.
    EXPECT_NE(skipped.find("name holds a line break: " + f.root.string() + "/line\\nbreak\n"), std::string::npos);
    EXPECT_NE(skipped.find("stat error for " + (f.root / "loop").string() + ": Too many levels of symbolic links\n"),
              std::string::npos)
        << skipped;
    EXPECT_NE(log.find("WARN  skipping filesystem entry: stat error for "), std::string::npos) << log;
}

// Linux holds names the list's reader refuses; one such line would make the whole list unreadable
// (so list-files and every search over its root would fail). They are skipped and recorded instead.
TEST(FileHashCatalog, SkipsWhatTheListCannotHoldAndTheListReadsBack) {
    CatalogFixture f;
    writeText(f.root / "kept.txt", "kept");
    writeText(f.root / "Case.txt", "upper");
    // One name per case, with the reason expected in parentheses after "not listed". The inner.txt
    // case shows that a bad folder name rules out the files below it, even when their own names
    // are fine.
    const struct {
        std::string name;
        std::string fault;
    } refused[] = {
        {"bad\xFF.txt", "relative path component is not valid UTF-8"},
        {"ends with space ", "name contains a Windows-ambiguous path component"},
        {"folder. /inner.txt", "name contains a Windows-ambiguous path component"},
        {"dot.", "name contains a Windows-ambiguous path component"},
        {"a:b", "name contains a Windows-invalid filename character"},
        {"tab\there", "name contains a control character"},
        {"CON.txt", "name contains a reserved Windows device name"},
        {"back\\slash", "name holds a '\\', which the list reads as a folder separator"},
        {"case.txt", "name differs from a listed name only in letter case"},
    };
    for (const auto& entry : refused) writeText(f.root / entry.name, "refused");

    testing::internal::CaptureStderr();
    EXPECT_EQ(indexMountedFiles(f.root, f.archive, {}), 2u);
    testing::internal::GetCapturedStderr();
    // Of the two names that differ only in case, the one first in byte order is kept: 'C' is 0x43
    // and 'c' is 0x63, so Case.txt is listed and case.txt is refused.
    EXPECT_EQ(f.catalog(), listLine("upper", "Case.txt") + listLine("kept", "kept.txt"));
    const std::string skipped = readFileText(f.archive / "files.skipped.txt");
    // A byte that is not valid UTF-8 is recorded as a visible \xff escape, not as the raw byte.
    EXPECT_NE(
        skipped.find("not listed (relative path component is not valid UTF-8): " + f.root.string() + "/bad\\xff.txt\n"),
        std::string::npos)
        << skipped;
    for (const auto& entry : refused) {
        EXPECT_NE(skipped.find("not listed (" + entry.fault + "): "), std::string::npos) << entry.name;
    }

    // Reading the list back with its own loader is the real point: it must parse, and it must also
    // report itself as partial.
    const ArchiveFileCatalog read = loadFileCatalog(f.archive);
    EXPECT_TRUE(read.partial);
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].path, "Case.txt");
    EXPECT_EQ(read.entries[1].path, "kept.txt");
}

// Runs in a child that gives up root first, since root lists every folder.
TEST(FileHashCatalogDeathTest, AnUnlistableFolderMakesTheCatalogPartial) {
    // The threadsafe style starts the test binary again and reruns this test up to the
    // EXPECT_EXIT, so the child builds a fixture of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CatalogFixture f;
    writeText(f.root / "open" / "readable", "x");
    writeText(f.root / "closed" / "secret", "x");
    fs::permissions(f.root / "closed", fs::perms::none);
    // The child may run as another user, so the folders on the way to the readable file are opened
    // to others; "closed" stays the only one that cannot be listed.
    for (const fs::path& p : {f.dir.path(), f.root, f.root / "open"}) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // The child writes both result files here after it has given up root.
    fs::permissions(f.archive, fs::perms::all);
    // The group is dropped before the user, because a process that is no longer root may not
    // change its group. Exit code 4 means root could not be given up, 2 that the count or the skip
    // record was wrong.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
                std::exit(4);
            }
            testing::internal::CaptureStderr();
            const std::uint64_t count = indexMountedFiles(f.root, f.archive, {});
            testing::internal::GetCapturedStderr();
            const std::string skipped = readFileText(f.archive / "files.skipped.txt");
            std::exit(count == 1 && skipped.ends_with("\n\nenumeration error: Permission denied\n") ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    // Gives access back so that the temporary folder can be deleted with its contents.
    fs::permissions(f.root / "closed", fs::perms::owner_all);
}

TEST(FileHashCatalog, RefusesBadRootsAndArchivesInsideTheRoot) {
    CatalogFixture f;
    writeText(f.root / "file.txt", "x");
    EXPECT_EQ(failureOf(f.root / "file.txt", f.archive),
              "mounted root is not a directory: " + (f.root / "file.txt").string());
    EXPECT_EQ(failureOf(f.root / "missing", f.archive),
              "mounted root is not a directory: " + (f.root / "missing").string());
    EXPECT_EQ(failureOf(f.root, f.dir.path() / "no-manifest"),
              "archive directory lacks manifest.toml: " + (f.dir.path() / "no-manifest").string());

    const std::string inside = "archive directory must not be inside mounted root when writing files.sha256";
    // Gives the root a manifest of its own, so the refusal can only come from the archive's
    // position and not from a missing manifest.
    writeText(f.root / "manifest.toml", "[tool]\n");
    EXPECT_EQ(failureOf(f.root, f.root), inside);
    writeText(f.root / "sub" / "archive" / "manifest.toml", "[tool]\n");
    EXPECT_EQ(failureOf(f.root, f.root / "sub" / "archive"), inside);
    // The ".." detour leads to the same folder, so the check has to hold for the place a path
    // leads to and not just for its spelling.
    EXPECT_EQ(failureOf(f.root, f.root / "sub" / ".." / "sub" / "archive"), inside);
    EXPECT_FALSE(fs::exists(f.root / "sub" / "archive" / "files.sha256"));

    // The parent of the mounted root is fine.
    writeText(f.dir.path() / "manifest.toml", "[tool]\n");
    // Clears the files the refusals needed, which leaves file.txt as the single file to count.
    fs::remove(f.root / "manifest.toml");
    fs::remove_all(f.root / "sub");
    EXPECT_EQ(indexMountedFiles(f.root, f.dir.path(), {}), 1u);
}

// The check a command runs before it writes anything: the canonical root back, or the refusal
// the walk would meet. A root it cannot list is refused up front too (in a child that gives up
// root, since root lists every folder).
TEST(FileHashCatalogDeathTest, TheRootIsCheckedWholeBeforeTheWalk) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CatalogFixture f;
    // A root given through a link is accepted, and the caller gets the resolved path back.
    fs::create_symlink(f.root, f.dir.path() / "linked-root");
    EXPECT_EQ(requireMountedRoot(f.dir.path() / "linked-root", f.archive), fs::canonical(f.root));
    // The root is now the fixture's top folder, which holds the archive.
    EXPECT_EQ(test::errorOf([&] { requireMountedRoot(f.dir.path(), f.archive); }),
              "archive directory must not be inside mounted root when writing files.sha256");

    // Without the read bit the folder can be entered but not listed. That stops its owner as well
    // as the unprivileged user a root run switches to.
    fs::permissions(f.root, fs::perms::owner_write | fs::perms::owner_exec);
    // Others may pass through, so the child gets as far as the root and fails on listing it, not
    // on reaching it.
    fs::permissions(f.dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
                std::exit(4);
            }
            const std::string message = test::errorOf([&] { requireMountedRoot(f.root, f.archive); });
            std::exit(message == "failed to enumerate mounted root " + f.root.string() + ": Permission denied" ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    fs::permissions(f.root, fs::perms::owner_all);
}

TEST(FileHashCatalogDeathTest, ACancelLeavesThePreviousCatalog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CatalogFixture f;
    writeText(f.root / "one", "1");
    writeText(f.root / "two", "2");
    writeText(f.archive / "files.sha256", "previous\n");
    test::TempDir control;
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            try {
                // The callback drops the cancel file while indexing is under way, so the stop
                // comes in mid-run and not before the start.
                indexMountedFiles(f.root, f.archive,
                                  [&](std::uint64_t, std::uint64_t) { writeText(control.path() / "cancel", ""); });
            } catch (const CancelledError& e) {
                // Both must hold: the message names the step that was cancelled, and the old list
                // is intact, so a half-made list never replaces it. Exit code 3 would mean that
                // indexing finished or returned despite the request.
                const bool ok = std::string(e.what()) == "cancelled by user during file indexing" &&
                                readFileText(f.archive / "files.sha256") == "previous\n";
                std::exit(ok ? 0 : 2);
            }
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::integrity
