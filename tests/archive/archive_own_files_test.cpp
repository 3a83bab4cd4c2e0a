// Which files a rebuilt checksum list takes for the archive's own where the archive folder lets
// others add files: an unlisted file only when it and every folder on the way belong to root, the
// running account, the archive folder's owner or the manifest's owner; the others are named.
#include "archive/archive_own_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_owners.h"
#include "archive/checksum_list.h"
#include "archive/checksum_list_text.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::listLine;
using test::readFileText;
using test::writeText;

constexpr unsigned kNobody = 65534;

TEST(ArchiveOwners, RootTheRunningAccountTheFolderOwnerAndTheManifestOwnerCount) {
    const ArchiveOwners owners{1000, 2000u, 3000u};
    const struct {
        unsigned account;
        bool counts;
    } cases[] = {{0, true}, {1000, true}, {2000, true}, {3000, true}, {kNobody, false}, {1, false}};
    for (const auto& c : cases) EXPECT_EQ(owners.counts(c.account), c.counts) << c.account;
    // An owner that could not be read adds no account.
    const ArchiveOwners unknown{1000, std::nullopt, std::nullopt};
    EXPECT_TRUE(unknown.counts(0));
    EXPECT_FALSE(unknown.counts(2000));
}

TEST(ArchiveOwnFiles, TheSentenceNamesEachFileAndWhatToDo) {
    EXPECT_EQ(foreignFilesProblem({{"evil.txt", ""}}),
              "not listed: evil.txt belongs to another account; move it out of the archive folder");
    EXPECT_EQ(foreignFilesProblem({{"evil.txt", ""}, {"specs2/e2.txt", "specs2"}}),
              "not listed: evil.txt belongs to another account; not listed: specs2/e2.txt lies in specs2, a folder "
              "of another account; move them out of the archive folder");
    EXPECT_EQ(foreignFilesProblem({{"linked.txt", "", true}}),
              "not listed: linked.txt has other hard links, which another account could have made; move it out of "
              "the archive folder");
    EXPECT_EQ(foreignFilesProblem({{"pipe", "", false, true}}),
              "not listed: pipe is not a regular file; move it out of the archive folder");
}

void chownTo(const fs::path& path, unsigned owner) {
    if (::lchown(path.c_str(), owner, owner) != 0) throw std::runtime_error("lchown failed: " + path.string());
}

// Root's archive in a sticky folder open to all, where other accounts added files and folders.
TEST(ArchiveOwnFiles, UnlistedFilesOfOtherAccountsStayOutAndAreNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    writeText(a / "manifest.toml", "[tool]\n");
    writeText(a / "listed-by-nobody.txt", "listed");
    writeText(a / "data.bin", "data");
    buildChecksumListUnguarded(a);
    const std::string prior = readFileText(a / "MANIFEST.sha256");
    fs::permissions(a, fs::perms::all | fs::perms::sticky_bit);
    chownTo(a / "listed-by-nobody.txt", kNobody);  // already the archive's: keeps its place

    struct Planted {
        const char* path;
        unsigned fileOwner;
        unsigned folderOwner;  // of the file's folder, when it is not the archive's top
        const char* foreignFolder;
        bool taken;
        bool linkedElsewhere;  // another name of the file stands outside the archive
    };
    const Planted planted[] = {
        {"evil.txt", kNobody, 0, "", false, false},
        {"specs2/e2.txt", kNobody, kNobody, "", false, false},
        {"specs3/root-file.txt", 0, kNobody, "specs3", false, false},
        {"specs3/deeper/root-file.txt", 0, 0, "specs3", false, false},
        {"own/new.par2", 0, 0, "", true, false},
        {"evil.txt.ostrandvale-tmp.1.2", kNobody, 0, "", false, false},  // a temporary's name: never listed
        // Another account's link to a file of root's that it may write: root's file, its bytes
        // the other account's to change.
        {"linked/root-scratch.txt", 0, 0, "", false, true},
        {"specs2/linked.txt", 0, kNobody, "", false, true},
    };
    for (const Planted& p : planted) {
        writeText(a / p.path, p.path);
        chownTo(a / p.path, p.fileOwner);
        if (fs::path(p.path).has_parent_path()) chownTo((a / p.path).parent_path(), p.folderOwner);
        if (p.linkedElsewhere) fs::create_hard_link(a / p.path, dir.path() / fs::path(p.path).filename());
    }
    // No list can hold a FIFO, root's own or another account's.
    for (const auto& [name, owner] : {std::pair{"pipe", 0u}, std::pair{"specs4/their-pipe", kNobody}}) {
        fs::create_directories((a / name).parent_path());
        if (::mkfifo((a / name).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
        chownTo(a / name, owner);
    }

    const OwnArchiveFiles split = listOwnArchiveFiles(a, {kChecksumListName, kArchiveLogName});
    std::vector<std::string> taken;
    for (const ArchiveFile& file : split.taken) taken.push_back(file.relative);
    EXPECT_EQ(taken, (std::vector<std::string>{"data.bin", "listed-by-nobody.txt", "manifest.toml", "own/new.par2"}));
    std::vector<std::string> foreign;
    for (const ForeignFile& file : split.foreign)
        foreign.push_back(file.relative + "|" + file.folder + (file.linked ? "|linked" : "") +
                          (file.special ? "|special" : ""));
    EXPECT_EQ(foreign, (std::vector<std::string>{"evil.txt|", "linked/root-scratch.txt||linked", "pipe||special",
                                                 "specs2/e2.txt|", "specs2/linked.txt|specs2",
                                                 "specs3/deeper/root-file.txt|specs3", "specs3/root-file.txt|specs3",
                                                 "specs4/their-pipe||special"}));

    // The build lists the archive's own files, then names the others as the command's fault;
    // sign asks the same before it changes anything.
    const std::string sentence =
        "not listed: evil.txt belongs to another account; not listed: linked/root-scratch.txt has other hard links, "
        "which another account could have made; not listed: pipe is not a regular file; not listed: specs2/e2.txt "
        "belongs to another account; not listed: specs2/linked.txt lies in specs2, a folder of another account; not "
        "listed: specs3/deeper/root-file.txt lies in specs3, a folder of another account; not listed: "
        "specs3/root-file.txt lies in specs3, a folder of another account; not listed: specs4/their-pipe is not a "
        "regular file; move them out of the archive folder";
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(a); }), sentence);
    EXPECT_EQ(readFileText(a / "MANIFEST.sha256"), prior);
    EXPECT_EQ(test::errorOf([&] { buildChecksumListUnguarded(a); }), sentence);
    EXPECT_EQ(readFileText(a / "MANIFEST.sha256"),
              listLine("data", "data.bin") + listLine("listed", "listed-by-nobody.txt") +
                  listLine("[tool]\n", "manifest.toml") + listLine("own/new.par2", "own/new.par2"));
    for (const Planted& p : planted) EXPECT_EQ(readFileText(a / p.path), p.path) << p.path;
    EXPECT_TRUE(fs::is_fifo(a / "pipe"));

    // Once they are moved out, the list is whole again.
    fs::remove(a / "evil.txt");
    fs::remove_all(a / "linked");
    fs::remove_all(a / "specs2");
    fs::remove_all(a / "specs3");
    fs::remove(a / "pipe");
    fs::remove_all(a / "specs4");
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(a); }), "");
}

// The archive's owner in another's folder: files the folder's owner or the manifest's owner put
// there are the archive's, as every file a command writes there takes the manifest's owner.
TEST(ArchiveOwnFiles, TheFolderOwnersAndTheManifestOwnersFilesAreTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    writeText(a / "manifest.toml", "[tool]\n");
    writeText(a / "by-folder-owner.txt", "f");
    writeText(a / "by-manifest-owner" / "x.txt", "m");
    chownTo(a, 1234);
    chownTo(a / "manifest.toml", 4321);
    chownTo(a / "by-folder-owner.txt", 1234);
    chownTo(a / "by-manifest-owner", 4321);
    chownTo(a / "by-manifest-owner" / "x.txt", 4321);
    const OwnArchiveFiles split = listOwnArchiveFiles(a, {});
    EXPECT_EQ(split.taken.size(), 3u);
    EXPECT_TRUE(split.foreign.empty());
}

}  // namespace
}  // namespace ovl::archive
