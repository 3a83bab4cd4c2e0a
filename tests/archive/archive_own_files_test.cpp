// Which files a rebuilt checksum list takes for the archive's own where the archive folder lets
// others add files: an unlisted file only when it and every folder on the way belong to root, the
// running account or the archive folder's owner, and those folders let no other account add an
// entry; the others are named. Another account's manifest or list is refused by name, as every
// command refuses the files it takes at their word at its door.
#include "archive/archive_own_files.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_owners.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list.h"
#include "archive/checksum_list_text.h"
#include "archive/folder_writers.h"
#include "core/atomic_file.h"
#include "platform/group_members.h"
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

TEST(ArchiveOwners, RootTheRunningAccountAndTheFolderOwnerCount) {
    const ArchiveOwners owners{1000, 2000u};
    const struct {
        unsigned account;
        bool counts;
    } cases[] = {{0, true}, {1000, true}, {2000, true}, {3000, false}, {kNobody, false}, {1, false}};
    for (const auto& c : cases) EXPECT_EQ(owners.counts(c.account), c.counts) << c.account;
    // An owner that could not be read adds no account.
    const ArchiveOwners unknown{1000, std::nullopt};
    EXPECT_TRUE(unknown.counts(0));
    EXPECT_FALSE(unknown.counts(2000));
}

// Only root (0), the running account (1000) and the folder's owner (2000) may write: group 10
// holds 1000 and 2000 alone, group 20 also 3000, group 30 no account at all (a process may still
// hold it), and group 40's accounts cannot be learnt.
TEST(FolderWriters, OnlyAccountsThatCountMayWrite) {
    const ArchiveOwners owners{1000, 2000u};
    const auto groupAccounts = [](unsigned group, std::vector<unsigned>& accounts) {
        accounts = group == 10   ? std::vector<unsigned>{1000, 2000}
                   : group == 20 ? std::vector<unsigned>{1000, 3000}
                                 : std::vector<unsigned>{};
        return group != 40;
    };
    using Grants = platform::FolderWriteGrants;
    const struct {
        const char* what;
        Grants grants;
        bool closed;
    } cases[] = {
        {"the owner's 0755", {2000, 20, true, false, false, {}, {}}, true},
        {"root's 0755 of another account's group", {0, 20, true, false, false, {}, {}}, true},
        {"write for others (a sticky 1777 among them)", {0, 0, true, true, true, {}, {}}, false},
        {"a group write bit of a group of accounts that count", {2000, 10, true, true, false, {}, {}}, true},
        {"a group write bit of a group with another member", {2000, 20, true, true, false, {}, {}}, false},
        {"a group write bit of a group no account is in", {2000, 30, true, true, false, {}, {}}, false},
        {"a group write bit of a group whose accounts are unknown", {2000, 40, true, true, false, {}, {}}, false},
        {"a write bit of an owner that does not count", {3000, 10, true, false, false, {}, {}}, false},
        {"an ACL entry for an account that counts", {2000, 10, true, false, false, {1000, 0}, {10}}, true},
        {"an ACL entry for another account", {2000, 10, true, false, false, {3000}, {}}, false},
        {"an ACL entry for a group with another member", {2000, 10, true, false, false, {}, {20}}, false},
        {"an ACL entry for a group no account is in", {2000, 10, true, false, false, {}, {30}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(closedToOthers(c.grants, owners, groupAccounts), c.closed) << c.what;
}

// A group of the system's that no account is in: none listed as a member, none whose primary group
// it is (tty, disk and their kin on most systems); nothing when there is none.
std::optional<unsigned> groupWithoutAccounts() {
    std::vector<unsigned> groups;
    ::setgrent();
    while (const struct group* entry = ::getgrent()) groups.push_back(entry->gr_gid);
    ::endgrent();
    for (const unsigned group : groups) {
        std::vector<unsigned> accounts;
        if (group != 0 && platform::groupMemberAccounts(group, accounts) == 0 && accounts.empty()) return group;
    }
    return std::nullopt;
}

// The same rule with the real group database: root's group holds root alone; nobody's group holds
// nobody, who does not count in root's archive; a group no account is in counts for no one.
TEST(FolderWriters, AGroupWriteBitCountsOnlyForAGroupOfAccountsThatCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving folders to other groups needs root";
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    fs::create_directories(a);
    ASSERT_EQ(::chmod(a.c_str(), 0775), 0);
    ASSERT_EQ(::chown(a.c_str(), 0, 0), 0);
    EXPECT_TRUE(FolderWriters(archiveOwnersOf(a)).closedToOthers(a));
    ASSERT_EQ(::chown(a.c_str(), 0, kNobody), 0);
    EXPECT_FALSE(FolderWriters(archiveOwnersOf(a)).closedToOthers(a));
    ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
    EXPECT_TRUE(FolderWriters(archiveOwnersOf(a)).closedToOthers(a));
    const std::optional<unsigned> empty = groupWithoutAccounts();
    if (!empty) GTEST_SKIP() << "this system has no group that no account is in";
    ASSERT_EQ(::chown(a.c_str(), 0, *empty), 0);
    ASSERT_EQ(::chmod(a.c_str(), 0775), 0);
    EXPECT_FALSE(FolderWriters(archiveOwnersOf(a)).closedToOthers(a)) << "group " << *empty;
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
    EXPECT_EQ(foreignFilesProblem({{"NOTES.html", "", false, false, true}}),
              "not listed: NOTES.html lies in a folder other accounts may write; move it out of the archive folder, "
              "or make the folder writable only by its owner");
    EXPECT_EQ(
        foreignFilesProblem({{"a.txt", ""}, {"b.txt", "", false, false, true}, {"c/d.txt", "", false, false, true}}),
        "not listed: a.txt belongs to another account; not listed: b.txt lies in a folder other accounts may "
        "write; not listed: c/d.txt lies in a folder other accounts may write; move them out of the archive "
        "folder, or make the folder writable only by its owner");
    EXPECT_EQ(foreignFilesProblem({{"b.txt", "", false, false, true}, {"c/d.txt", "c", false, false, true}}),
              "not listed: b.txt lies in a folder other accounts may write; not listed: c/d.txt lies in a folder "
              "other accounts may write; move them out of the archive folder, or make those folders writable only "
              "by their owners");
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
        // Root's own, but in a folder any account may write: anyone could have renamed it in.
        {"own/new.par2", 0, 0, "", false, false},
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
    EXPECT_EQ(taken, (std::vector<std::string>{"data.bin", "listed-by-nobody.txt", "manifest.toml"}));
    std::vector<std::string> foreign;
    for (const ForeignFile& file : split.foreign)
        foreign.push_back(file.relative + "|" + file.folder + (file.linked ? "|linked" : "") +
                          (file.special ? "|special" : "") + (file.open ? "|open" : ""));
    EXPECT_EQ(foreign, (std::vector<std::string>{"evil.txt|", "linked/root-scratch.txt||linked", "own/new.par2||open",
                                                 "pipe||special", "specs2/e2.txt|", "specs2/linked.txt|specs2",
                                                 "specs3/deeper/root-file.txt|specs3", "specs3/root-file.txt|specs3",
                                                 "specs4/their-pipe||special"}));

    // The build lists the archive's own files, then names the others as the command's fault;
    // sign asks the same before it changes anything.
    const std::string sentence =
        "not listed: evil.txt belongs to another account; not listed: linked/root-scratch.txt has other hard links, "
        "which another account could have made; not listed: own/new.par2 lies in a folder other accounts may write; "
        "not listed: pipe is not a regular file; not listed: specs2/e2.txt "
        "belongs to another account; not listed: specs2/linked.txt lies in specs2, a folder of another account; not "
        "listed: specs3/deeper/root-file.txt lies in specs3, a folder of another account; not listed: "
        "specs3/root-file.txt lies in specs3, a folder of another account; not listed: specs4/their-pipe is not a "
        "regular file; move them out of the archive folder, or make the folder writable only by its owner";
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(a); }), sentence);
    EXPECT_EQ(readFileText(a / "MANIFEST.sha256"), prior);
    EXPECT_EQ(test::errorOf([&] { buildChecksumListUnguarded(a); }), sentence);
    EXPECT_EQ(readFileText(a / "MANIFEST.sha256"), listLine("data", "data.bin") +
                                                       listLine("listed", "listed-by-nobody.txt") +
                                                       listLine("[tool]\n", "manifest.toml"));
    for (const Planted& p : planted) EXPECT_EQ(readFileText(a / p.path), p.path) << p.path;
    EXPECT_TRUE(fs::is_fifo(a / "pipe"));

    // Once they are moved out, the list is whole again.
    fs::remove(a / "evil.txt");
    fs::remove_all(a / "linked");
    fs::remove_all(a / "specs2");
    fs::remove_all(a / "specs3");
    fs::remove(a / "pipe");
    fs::remove_all(a / "specs4");
    fs::remove_all(a / "own");
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(a); }), "");
    // A file this process wrote is its own, wherever it lies.
    core::writeStringAtomically(a / "image.index", "index", "frame index");
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(a); }), "");
}

// Two archives in folders any account may write, as repair-set works through them in one run: a
// file the command wrote into one is its own there, at that name, and nowhere else.
TEST(ArchiveOwnFiles, AFileThisCommandWroteCountsOnlyWhereItWroteIt) {
    test::TempDir dir;
    const fs::path r1 = dir.path() / "r1";
    const fs::path r2 = dir.path() / "r2";
    for (const fs::path& a : {r1, r2}) {
        writeText(a / "manifest.toml", "[tool]\n");
        buildChecksumListUnguarded(a);
        fs::permissions(a, fs::perms::all);
    }
    core::writeStringAtomically(r1 / "ARCHIVE_STATUS.txt", "status=complete\n", "archive status");
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(r1); }), "");
    // Another account renames it into the other archive, or to another name in the same one.
    fs::rename(r1 / "ARCHIVE_STATUS.txt", r2 / "NOTES.txt");
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(r2); }),
              "not listed: NOTES.txt lies in a folder other accounts may write; move it out of the archive folder, "
              "or make the folder writable only by its owner");
    fs::rename(r2 / "NOTES.txt", r1 / "NOTES.txt");
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(r1); }),
              "not listed: NOTES.txt lies in a folder other accounts may write; move it out of the archive folder, "
              "or make the folder writable only by its owner");
}

// The archive's owner in another's folder: files the folder's owner put there are the archive's.
// Another account's manifest makes it no owner: the list is not rebuilt without a manifest of the
// archive's own, and the manifest is named as at the door.
TEST(ArchiveOwnFiles, TheFolderOwnersFilesAreTakenAndAnotherAccountsManifestIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    writeText(a / "manifest.toml", "[tool]\n");
    writeText(a / "by-folder-owner.txt", "f");
    writeText(a / "by-manifest-owner" / "x.txt", "m");
    fs::permissions(a, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    chownTo(a, 1234);
    chownTo(a / "by-folder-owner.txt", 1234);
    chownTo(a / "by-manifest-owner", 4321);
    chownTo(a / "by-manifest-owner" / "x.txt", 4321);
    OwnArchiveFiles split = listOwnArchiveFiles(a, {});
    EXPECT_EQ(split.taken.size(), 2u);
    EXPECT_EQ(split.foreign.size(), 1u);

    chownTo(a / "manifest.toml", 4321);
    const std::string sentence = anotherAccountsFileProblem("manifest.toml", 4321);
    EXPECT_EQ(test::errorOf([&] { listOwnArchiveFiles(a, {}); }), sentence);
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(a); }), sentence);
    EXPECT_EQ(test::errorOf([&] { buildChecksumListUnguarded(a); }), sentence);
    EXPECT_FALSE(fs::exists(a / "MANIFEST.sha256"));
}

// A list another account put in place of root's lost one, naming a file of theirs beside root's:
// it keeps no file in its place, no command rewrites it, and the command that would rebuild it
// names it and leaves it as it is.
TEST(ArchiveOwnFiles, AnotherAccountsListIsNamedAndNeverRewritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    writeText(a / "manifest.toml", "[tool]\n");
    writeText(a / "ARCHIVE_STATUS.txt", "status=complete\n");
    writeText(a / "evil.txt", "evil");
    chownTo(a / "evil.txt", kNobody);
    const std::string planted = listLine("complete", "ARCHIVE_STATUS.txt") + listLine("evil", "evil.txt") +
                                listLine("[tool]\n", "manifest.toml");
    writeText(a / "MANIFEST.sha256", planted);
    fs::permissions(a, fs::perms::all | fs::perms::sticky_bit);

    // Root's own list keeps what it names in its place.
    const OwnArchiveFiles split = listOwnArchiveFiles(a, {kChecksumListName});
    std::vector<std::string> taken;
    for (const ArchiveFile& file : split.taken) taken.push_back(file.relative);
    EXPECT_EQ(taken, (std::vector<std::string>{"ARCHIVE_STATUS.txt", "evil.txt", "manifest.toml"}));

    chownTo(a / "MANIFEST.sha256", kNobody);
    const std::string sentence =
        "MANIFEST.sha256 belongs to another account (nobody); if it is this archive's own, give it to the archive "
        "folder's owner, otherwise restore it from another copy of the archive";
    EXPECT_EQ(test::errorOf([&] { listOwnArchiveFiles(a, {kChecksumListName}); }), sentence);
    EXPECT_EQ(test::errorOf([&] { refuseForeignFiles(a); }), sentence);
    EXPECT_EQ(test::errorOf([&] { buildChecksumListUnguarded(a); }), sentence);
    EXPECT_EQ(writeStatusBesideList(a, "failed", "repair failed"), "");
    EXPECT_EQ(readFileText(a / "MANIFEST.sha256"), planted);
    struct stat list {};
    ASSERT_EQ(::lstat((a / "MANIFEST.sha256").c_str(), &list), 0);
    EXPECT_EQ(list.st_uid, kNobody);
}

// The door: each file commands take at their word is refused when an account that does not count
// owns it, whatever it holds; the archive's other files, and files of the accounts that count, are
// not its matter.
TEST(ArchiveOwners, TheDoorNamesEachFileTakenAtItsWordOfAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    const char* const names[] = {"manifest.toml", "MANIFEST.sha256", "capture-state.toml",
                                 "image.index",   "image-files.tsv", "files.sha256"};
    for (const char* name : names) writeText(a / name, name);
    writeText(a / "notes.txt", "theirs");
    chownTo(a / "notes.txt", kNobody);
    fs::permissions(a, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(test::errorOf([&] { requireOwnArchiveFiles(a); }), "");
    // The folder's owner counts.
    chownTo(a, 4321);
    chownTo(a / "image.index", 4321);
    EXPECT_EQ(test::errorOf([&] { requireOwnArchiveFiles(a); }), "");
    chownTo(a, 0);
    chownTo(a / "image.index", 0);
    for (const char* name : names) {
        chownTo(a / name, kNobody);
        EXPECT_EQ(test::errorOf([&] { requireOwnArchiveFiles(a); }),
                  std::string(name) +
                      " belongs to another account (nobody); if it is this archive's own, give it to the archive "
                      "folder's owner, otherwise restore it from another copy of the archive")
            << name;
        EXPECT_EQ(test::errorOf([&] {
                      std::string text;
                      int error = 0;
                      readOwnFileBounded(a, name, 1 << 20, text, error);
                  }),
                  anotherAccountsFileProblem(name, kNobody))
            << name;
        chownTo(a / name, 0);
    }
    // An account with no name is named by its number.
    EXPECT_EQ(anotherAccountsFileProblem("image.index", 4999999),
              "image.index belongs to another account (4999999); if it is this archive's own, give it to the archive "
              "folder's owner, otherwise restore it from another copy of the archive");
}

}  // namespace
}  // namespace ovl::archive
