#include "archive/archive_folder_check.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/directory_lock.h"
#include "test_support/error_text.h"
#include "test_support/folder_lock_holder.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "x"; }

// The path of the folder stands for "@" in the expected messages.
std::string withFolder(std::string text, const fs::path& folder) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, folder.string());
        at += folder.string().size();
    }
    return text;
}

void makeFolder(const fs::path& path, std::initializer_list<const char*> files) {
    fs::create_directory(path);
    for (const char* name : files) touch(path / name);
}

TEST(ArchiveFolderCheck, NamesTheFolderAndWhatIsWrongWithIt) {
    test::TempDir temp;
    const std::string running = "a capture is in progress in @; run this again when it has finished";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // builds the folder (or what stands in its place)
        bool locked;                                // another open of the folder holds its lock
        std::string expected;                       // "" when the folder passes
    } cases[] = {
        {"missing", [](const fs::path&) {}, false, "archive directory not found: @"},
        {"plain-file", [](const fs::path& p) { touch(p); }, false, "not an archive directory (not a folder): @"},
        {"empty", [](const fs::path& p) { makeFolder(p, {}); }, false,
         "not an archive directory (no manifest.toml): @"},
        // Only a journal marks a lock as a capture's: anyone who may open a folder may lock it.
        {"locked-without-a-journal", [](const fs::path& p) { makeFolder(p, {}); }, true,
         "not an archive directory (no manifest.toml): @"},
        {"running", [](const fs::path& p) { makeFolder(p, {"capture-state.toml"}); }, true, running},
        {"running-its-final-steps",
         [](const fs::path& p) {
             makeFolder(p, {"capture-state.toml", "manifest.toml"});
         },
         true, running},
        {"interrupted",
         [](const fs::path& p) {
             makeFolder(p, {"capture-state.toml", "manifest.toml"});
         },
         false,
         "the capture in @ is not finished: it still has its capture journal (capture-state.toml), and its "
         "manifest.toml or MANIFEST.sha256 is not written yet. Run \"ostrandvale-cli resume @\" to finish the "
         "capture."},
        {"finished",
         [](const fs::path& p) {
             makeFolder(p, {"manifest.toml", "MANIFEST.sha256"});
         },
         false, ""},
        // A finished archive is not probed: a lock held elsewhere does not concern its readers.
        {"finished-and-locked",
         [](const fs::path& p) {
             makeFolder(p, {"manifest.toml", "MANIFEST.sha256"});
         },
         true, ""},
        // Which kind of file the manifest is, and whether the list is there, the reader decides.
        {"manifest-behind-a-link",
         [](const fs::path& p) {
             makeFolder(p, {});
             fs::create_symlink("elsewhere.toml", p / "manifest.toml");
         },
         false, ""},
    };
    for (const Case& c : cases) {
        const fs::path folder = temp.path() / c.name;
        c.make(folder);
        std::unique_ptr<test::FolderLockHolder> capture;
        if (c.locked) capture = std::make_unique<test::FolderLockHolder>(folder);
        EXPECT_EQ(test::errorOf([&] { requireArchiveFolder(folder); }), withFolder(c.expected, folder)) << c.name;
    }
    // Below a plain file nothing exists either.
    const fs::path below = temp.path() / "plain-file" / "below";
    EXPECT_EQ(test::errorOf([&] { requireArchiveFolder(below); }), withFolder("archive directory not found: @", below));
}

TEST(ArchiveFolderCheck, GivesACaptureBackAsItsKindForTheCommandThatDescribesIt) {
    test::TempDir temp;
    struct Case {
        const char* name;
        std::initializer_list<const char*> files;
        bool locked;
        ArchiveFolderKind kind;
    } cases[] = {
        {"running", {"capture-state.toml"}, true, ArchiveFolderKind::captureRunning},
        {"running-its-final-steps", {"capture-state.toml", "manifest.toml"}, true, ArchiveFolderKind::captureRunning},
        {"interrupted", {"capture-state.toml"}, false, ArchiveFolderKind::captureUnfinished},
        {"interrupted-before-its-list",
         {"capture-state.toml", "manifest.toml"},
         false,
         ArchiveFolderKind::captureUnfinished},
        {"finished", {"manifest.toml", "MANIFEST.sha256"}, false, ArchiveFolderKind::archive},
        {"finished-journal-left",
         {"capture-state.toml", "manifest.toml", "MANIFEST.sha256"},
         false,
         ArchiveFolderKind::archive},
    };
    for (const Case& c : cases) {
        const fs::path folder = temp.path() / c.name;
        makeFolder(folder, c.files);
        std::unique_ptr<test::FolderLockHolder> capture;
        if (c.locked) capture = std::make_unique<test::FolderLockHolder>(folder);
        EXPECT_EQ(checkArchiveFolder(folder), c.kind) << c.name;
    }
    // The lock this process holds (a capture's own catalog step, or the child it handed its
    // lock) is no capture of another run.
    {
        const fs::path folder = temp.path() / "own";
        makeFolder(folder, {"capture-state.toml"});
        const platform::DirectoryLock own(folder, platform::DirectoryLock::Mode::exclusive);
        EXPECT_EQ(checkArchiveFolder(folder), ArchiveFolderKind::captureUnfinished);
    }
    // A journal another account planted (in a folder open to all) is taken for nothing: not for
    // a capture at work under its lock, nor for one to describe. The check names it.
    if (geteuid() == 0) {
        const fs::path folder = temp.path() / "planted";
        makeFolder(folder, {"capture-state.toml"});
        ASSERT_EQ(::chown((folder / "capture-state.toml").c_str(), 65534, 65534), 0);
        const test::FolderLockHolder other(folder);
        EXPECT_EQ(test::errorOf([&] { checkArchiveFolder(folder); }),
                  "capture-state.toml belongs to another account (nobody); if it is this archive's own, give it "
                  "to the archive folder's owner, otherwise restore it from another copy of the archive");
    }
    // What is no archive at all is refused as requireArchiveFolder refuses it.
    EXPECT_EQ(test::errorOf([&] { checkArchiveFolder(temp.path() / "missing"); }),
              "archive directory not found: " + (temp.path() / "missing").string());
}

TEST(ArchiveFolderCheck, AFolderTheUserCannotReadIsSaidToBeUnreadable) {
    if (geteuid() == 0) GTEST_SKIP() << "skipped: root reads every folder";
    test::TempDir temp;
    struct Case {
        const char* name;
        fs::perms kept;
    } cases[] = {
        {"no-access", fs::perms::none},
        {"search-only", fs::perms::owner_exec},  // its files can be opened by name, not listed
        {"list-only", fs::perms::owner_read},    // its names can be listed, no file opened
    };
    for (const Case& c : cases) {
        const fs::path folder = temp.path() / c.name;
        fs::create_directory(folder);
        touch(folder / "manifest.toml");
        touch(folder / "MANIFEST.sha256");
        fs::permissions(folder, c.kept);
        EXPECT_EQ(test::errorOf([&] { requireArchiveFolder(folder); }),
                  "cannot read archive directory " + folder.string() + ": Permission denied")
            << c.name;
        fs::permissions(folder, fs::perms::owner_all);
    }
    // Below a folder that may not be searched, what stands there cannot even be looked at: that
    // is no missing archive.
    const fs::path closed = temp.path() / "closed";
    fs::create_directories(closed / "archive");
    fs::permissions(closed, fs::perms::owner_read);
    EXPECT_EQ(test::errorOf([&] { requireArchiveFolder(closed / "archive"); }),
              "cannot read archive directory " + (closed / "archive").string() + ": Permission denied");
    fs::permissions(closed, fs::perms::owner_all);
}

}  // namespace
}  // namespace ovl::archive
