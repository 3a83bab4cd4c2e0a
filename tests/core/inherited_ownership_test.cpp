// What a file written by the atomic writer or appended to as the archive log inherits: the
// owner and mode of the file it replaces, or for a new file inside an open archive scope those
// of the archive's manifest, whatever the writer's own umask and account, when the manifest is
// root's, the writer's or the archive folder's owner's; another account's manifest passes on
// nothing but the archive folder's owner and group.
#include "core/inherited_ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/atomic_file.h"
#include "core/log.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;

struct Owned {
    unsigned owner;
    unsigned group;
    unsigned mode;
    bool operator==(const Owned&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owned& owned) {
    return out << owned.owner << ":" << owned.group << " " << std::oct << owned.mode << std::dec;
}

Owned ownedOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_gid, info.st_mode & 0777u};
}

void makeOwned(const fs::path& path, const Owned& owned) {
    std::ofstream(path, std::ios::binary) << "old\n";
    ASSERT_EQ(::chown(path.c_str(), owned.owner, owned.group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), owned.mode), 0) << path;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Root gives files to nobody, as a root repair of a user's archive would; anyone else can only
// keep them its own, and the mode still has to carry over.
Owned archiveOwner(unsigned mode) {
    if (::geteuid() == 0) return {65534u, 65534u, mode};
    return {static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid()), mode};
}

// The archive folder is the archive owner's, as a user's archive that root repairs is.
void ownFolder(const fs::path& folder) {
    const Owned owner = archiveOwner(0);
    ASSERT_EQ(::chown(folder.c_str(), owner.owner, owner.group), 0) << folder;
}

Owned writerDefault() { return {static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid()), 0644u}; }

TEST(InheritedOwnership, RewrittenFileKeepsTheOwnerAndModeOfTheOneItReplaces) {
    const UmaskScope mask(022);
    for (const unsigned mode : {0600u, 0640u, 0444u}) {
        test::TempDir dir;
        const fs::path file = dir.path() / "ARCHIVE_STATUS.txt";
        makeOwned(file, archiveOwner(mode));
        writeStringAtomically(file, "state=failed\n", "archive status");
        EXPECT_EQ(ownedOf(file), archiveOwner(mode));
    }
}

TEST(InheritedOwnership, NewFileInsideTheArchiveTakesThoseOfItsManifest) {
    const UmaskScope mask(022);
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive / "recovery");
    ownFolder(archive);
    makeOwned(archive / "manifest.toml", archiveOwner(0600));
    {
        const ArchiveOwnershipScope scope(archive / ".");
        writeStringAtomically(archive / "image.index", "x\n", "frame index");
        writeStringAtomically(archive / "recovery" / "c.par2", "x\n", "set");
        writeStringAtomically(dir.path() / "beside.txt", "x\n", "beside");
        openArchiveLog(archive);
        closeArchiveLog();
    }
    writeStringAtomically(archive / "later.txt", "x\n", "later");
    EXPECT_EQ(ownedOf(archive / "image.index"), archiveOwner(0600));
    EXPECT_EQ(ownedOf(archive / "recovery" / "c.par2"), archiveOwner(0600));
    EXPECT_EQ(ownedOf(archive / "archive.log"), archiveOwner(0600));
    // Outside the archive, and once the scope has closed, a new file is the writer's own.
    EXPECT_EQ(ownedOf(dir.path() / "beside.txt"), writerDefault());
    EXPECT_EQ(ownedOf(archive / "later.txt"), writerDefault());
}

// An unfinished archive has no manifest yet: its capture journal stands for the owner.
TEST(InheritedOwnership, NewFileTakesThoseOfTheReferenceTheScopeNames) {
    const UmaskScope mask(022);
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    ownFolder(archive);
    makeOwned(archive / "capture-state.toml", archiveOwner(0640));
    {
        const ArchiveOwnershipScope scope(archive, "capture-state.toml");
        writeStringAtomically(archive / "manifest.toml", "x\n", "manifest");
    }
    EXPECT_EQ(ownedOf(archive / "manifest.toml"), archiveOwner(0640));
}

// A manifest reached through a link gives nothing: new files stay the writer's own.
TEST(InheritedOwnership, ManifestThatIsALinkPassesNothingOn) {
    const UmaskScope mask(022);
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    makeOwned(dir.path() / "elsewhere.toml", archiveOwner(0600));
    fs::create_symlink(dir.path() / "elsewhere.toml", archive / "manifest.toml");
    const ArchiveOwnershipScope scope(archive);
    writeStringAtomically(archive / "image.index", "x\n", "frame index");
    EXPECT_EQ(ownedOf(archive / "image.index"), writerDefault());
}

// When root writes in a user's archive, a reference or replaced file with a second name that the
// folder's owner does not own is someone else's file linked in: it passes nothing on, and the new
// files stay root's own rather than become that account's.
TEST(InheritedOwnership, ASecondNameOfAnotherAccountsFilePassesNothingOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to other accounts";
    const UmaskScope mask(022);
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    ASSERT_EQ(::chown(archive.c_str(), 65534u, 65534u), 0);
    makeOwned(dir.path() / "third.toml", {1002u, 1002u, 0666u});
    fs::create_hard_link(dir.path() / "third.toml", archive / "manifest.toml");
    fs::create_hard_link(dir.path() / "third.toml", archive / "ARCHIVE_STATUS.txt");
    {
        const ArchiveOwnershipScope scope(archive);
        writeStringAtomically(archive / "image.index", "x\n", "frame index");
        writeStringAtomically(archive / "ARCHIVE_STATUS.txt", "state=failed\n", "archive status");
    }
    EXPECT_EQ(ownedOf(archive / "image.index"), writerDefault());
    EXPECT_EQ(ownedOf(archive / "ARCHIVE_STATUS.txt"), writerDefault());
    // The folder owner's own file with a second name still passes its ownership on.
    makeOwned(dir.path() / "own.toml", archiveOwner(0640));
    fs::remove(archive / "manifest.toml");
    fs::create_hard_link(dir.path() / "own.toml", archive / "manifest.toml");
    {
        const ArchiveOwnershipScope scope(archive);
        writeStringAtomically(archive / "files.sha256", "x\n", "file list");
    }
    EXPECT_EQ(ownedOf(archive / "files.sha256"), archiveOwner(0640));
}

// Root's archive that lost its manifest, and another account put one back: new files, and a new
// folder, take the archive folder's owner and group and keep the mode their creation gave them,
// never that account's. So with a journal of another account's as the reference.
TEST(InheritedOwnership, AnotherAccountsReferencePassesOnOnlyTheFoldersOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to other accounts";
    const UmaskScope mask(022);
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    ASSERT_EQ(::chown(archive.c_str(), 0u, 0u), 0);
    ASSERT_EQ(::chmod(archive.c_str(), 01777), 0);
    makeOwned(archive / "manifest.toml", {65534u, 65534u, 0666u});
    makeOwned(archive / "capture-state.toml", {65534u, 65534u, 0666u});
    for (const char* reference : {"manifest.toml", "capture-state.toml"}) {
        fs::remove_all(archive / "recovery");
        fs::remove(archive / "image.index");
        {
            const ArchiveOwnershipScope scope(archive, reference);
            writeStringAtomically(archive / "image.index", "x\n", "frame index");
            ASSERT_EQ(::mkdir((archive / "recovery").c_str(), 0755), 0);
            ASSERT_EQ(inheritNewFolderOwnership(archive / "recovery"), 0);
            writeStringAtomically(archive / "recovery" / "c.vol0+1.par2", "x\n", "set");
        }
        EXPECT_EQ(ownedOf(archive / "image.index"), (Owned{0u, 0u, 0644u})) << reference;
        EXPECT_EQ(ownedOf(archive / "recovery" / "c.vol0+1.par2"), (Owned{0u, 0u, 0644u})) << reference;
        EXPECT_EQ(ownedOf(archive / "recovery"), (Owned{0u, 0u, 0755u})) << reference;
    }
}

// A colleague that a group folder lets write may put its own file at a listed name; a root
// repair that rewrites the file makes it the archive's again, not the colleague's.
TEST(InheritedOwnership, InsideAnArchiveAnotherAccountsFilePassesNothingOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to other accounts";
    const UmaskScope mask(022);
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    ownFolder(archive);
    ASSERT_EQ(::chmod(archive.c_str(), 02775), 0);
    makeOwned(archive / "manifest.toml", archiveOwner(0644));
    makeOwned(archive / "README.txt", {12345u, 65534u, 0664u});
    {
        const ArchiveOwnershipScope scope(archive);
        writeStringAtomically(archive / "README.txt", "put back\n", "guide");
    }
    EXPECT_EQ(ownedOf(archive / "README.txt"), archiveOwner(0644));
    // The archive owner's own file keeps passing on its mode.
    makeOwned(archive / "README.txt", archiveOwner(0640));
    {
        const ArchiveOwnershipScope scope(archive);
        writeStringAtomically(archive / "README.txt", "put back\n", "guide");
    }
    EXPECT_EQ(ownedOf(archive / "README.txt"), archiveOwner(0640));
}

}  // namespace
}  // namespace ovl::core
