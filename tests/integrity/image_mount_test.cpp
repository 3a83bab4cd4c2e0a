#include "integrity/image_mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/tool_error.h"
#include "sources/vhd_container.h"
#include "test_support/error_text.h"
#include "test_support/folder_contents.h"
#include "test_support/scoped_environment.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::TempDir;

// Scripted loop devices: attaching records what it was given and can be made to fail.
class FakeLoops final : public platform::LoopDeviceBackend {
public:
    platform::LoopOutcome attachResult{0, {}, "/dev/loop7"};
    std::vector<std::string> partitionList{"/dev/loop7p1", "/dev/loop7p2"};
    platform::LoopOutcome detachResult{0, {}, "/dev/loop7"};
    std::uint64_t attachedLimit = 0;
    std::string attachedName;
    std::vector<std::uint8_t> attachedBytes;  // the file's bytes as the descriptor saw them at attach time
    std::vector<fs::path> detached;
    std::vector<std::uint64_t> detachedLimits;

    platform::LoopOutcome attachReadOnly(int fd, std::uint64_t sizeLimit, const std::string& fileName) override {
        attachedLimit = sizeLimit;
        attachedName = fileName;
        struct stat info {};
        if (::fstat(fd, &info) == 0) {
            attachedBytes.resize(static_cast<std::size_t>(info.st_size));
            if (::pread(fd, attachedBytes.data(), attachedBytes.size(), 0) != info.st_size) attachedBytes.clear();
        }
        return attachResult;
    }
    int partitionQueries = 0;
    int queriesBeforePartitions = 0;  // the system's scan lists nothing for this many queries
    std::vector<std::string> partitions(const std::string& device) override {
        if (++partitionQueries <= queriesBeforePartitions) return {};
        return device == attachResult.device ? partitionList : std::vector<std::string>{};
    }
    platform::LoopOutcome detachFile(const fs::path& path, std::uint64_t sizeLimit) override {
        detached.push_back(path);
        detachedLimits.push_back(sizeLimit);
        return detachResult;
    }
};

test::TestArchiveOptions smallArchive() {
    test::TestArchiveOptions options;
    options.rawSize = 1536 * 1024;
    options.chunkSize = 1024 * 1024;  // two chunks
    options.par2 = false;
    options.guides = false;
    options.checksumList = false;
    return options;
}

class ImageMount : public ::testing::Test {
protected:
    void SetUp() override { archive_ = test::buildTestArchive(work_.path() / "archive", smallArchive()); }
    fs::path temp() const { return work_.path() / "temp"; }
    std::vector<std::uint8_t> image() const {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < 2; ++i) {
            const auto raw = test::testArchiveChunkRaw(smallArchive(), i);
            bytes.insert(bytes.end(), raw.begin(), raw.end());
        }
        return bytes;
    }

    TempDir work_;
    test::TestArchive archive_;
    FakeLoops loops_;
};

TEST_F(ImageMount, AttachesTheImageWithItsFooterHiddenAndRecordsTheDisk) {
    const fs::path vhd = mountArchive(archive_.dir, temp(), false, loops_);
    EXPECT_EQ(vhd.parent_path(), temp());
    EXPECT_TRUE(isMountTemporaryName(vhd)) << vhd;
    const std::vector<std::uint8_t> raw = image();
    EXPECT_EQ(loops_.attachedLimit, raw.size());
    EXPECT_EQ(loops_.attachedName, vhd.string());
    ASSERT_EQ(loops_.attachedBytes.size(), raw.size() + 512);  // written through before the attach
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), loops_.attachedBytes.begin()));

    sources::Vhd container(vhd);  // the file is a fixed-disk VHD of the raw image
    EXPECT_EQ(container.size(), raw.size());

    EXPECT_EQ(lastMountResult().device, "/dev/loop7");
    EXPECT_EQ(lastMountResult().mount_points, (std::vector<std::string>{"/dev/loop7p1", "/dev/loop7p2"}));
}

// The line that reports the mount names the device too. A partitioned image's partitions are
// waited for, as the system lists them a moment after the attach; an image whose first sector
// starts no partition map (a disc, a volume over the whole disk, whose boot sector carries the
// signature an MBR carries too) has none to wait for, and the device itself is said to be its
// volume at once.
TEST_F(ImageMount, AnImageWithoutAPartitionTableIsItsDevicesVolumeAtOnce) {
    std::vector<std::uint8_t> mbr(512, 0);
    const std::uint8_t entry[16] = {0, 0xfe, 0xff, 0xff, 0x0c, 0xfe, 0xff, 0xff, 0x00, 0x08, 0, 0, 0x00, 0x04, 0, 0};
    std::copy(std::begin(entry), std::end(entry), mbr.begin() + 446);  // sectors 2048 to 3071
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    // A FAT12 boot sector over the whole 3,072 sectors, as mkfs.fat writes one: no partition
    // entries, but the boot signature.
    std::vector<std::uint8_t> fat(512, 0);
    const std::uint8_t bpb[] = {0xeb, 0x3c, 0x90, 'm', 'k', 'f',  's',  '.',  'f',  'a',  't', 0x00,
                                0x02, 1,    1,    0,   2,   0x00, 0x02, 0x00, 0x0c, 0xf8, 9,   0};
    std::copy(std::begin(bpb), std::end(bpb), fat.begin());
    fat[510] = 0x55;
    fat[511] = 0xaa;
    // A boot sector that names its filesystem in bytes 3 to 10 (given from byte 2 on: a jump's
    // last byte, then the name), with the boot signature.
    const auto named = [](std::string_view name) {
        std::vector<std::uint8_t> sector(512, 0);
        sector[0] = 0xeb;
        std::copy(name.begin(), name.end(), sector.begin() + 2);
        sector[510] = 0x55;
        sector[511] = 0xaa;
        return sector;
    };
    std::vector<std::uint8_t> emptyMbr = mbr;
    std::fill(emptyMbr.begin() + 446, emptyMbr.begin() + 510, 0);
    const struct {
        const char* what;
        std::vector<std::uint8_t> head;
        bool whole;
        int queries;
        std::string report;
    } cases[] = {
        {"no partition table",
         {},
         true,
         1,
         "INFO  The image has no partition table; the whole device /dev/loop7 is its volume.\n"},
        {"a FAT volume over the whole disk", fat, true, 1,
         "INFO  The image has no partition table; the whole device /dev/loop7 is its volume.\n"},
        {"an MBR", mbr, false, 2, "INFO  Available read-only at /dev/loop7p1\n"},
        {"an NTFS volume over the whole disk", named(" NTFS    "), true, 1,
         "INFO  The image has no partition table; the whole device /dev/loop7 is its volume.\n"},
        {"an exFAT volume over the whole disk", named(" EXFAT   "), true, 1,
         "INFO  The image has no partition table; the whole device /dev/loop7 is its volume.\n"},
        {"an MBR with no entry in use", emptyMbr, true, 1,
         "INFO  The image has no partition table; the whole device /dev/loop7 is its volume.\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestArchiveOptions options = smallArchive();
        options.head = c.head;
        const test::TestArchive archive =
            test::buildTestArchive(work_.path() / ("disk" + std::to_string(++n)), options);
        const std::vector<std::uint8_t> raw = test::testArchiveChunkRaw(options, 0);
        ASSERT_EQ(raw[510] == 0x55 && raw[511] == 0xaa, !c.head.empty());
        FakeLoops loops;
        loops.partitionList = {"/dev/loop7p1"};
        loops.queriesBeforePartitions = c.whole ? 100 : 1;
        testing::internal::CaptureStderr();
        const fs::path vhd = mountArchive(archive.dir, temp(), false, loops);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(loops.partitionQueries, c.queries);
        EXPECT_NE(log.find("INFO  Mounted archive as read-only virtual disk: " + vhd.string() + " (/dev/loop7)\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.report), std::string::npos) << log;
        EXPECT_EQ(lastMountResult().device, "/dev/loop7");
    }
}

TEST_F(ImageMount, FailuresBeforeTheAttachLeaveNoFileBehind) {
    struct Case {
        const char* name;
        std::function<void(FakeLoops&, const fs::path&)> arrange;
        bool salvage;
        std::string expected;
    };
    const auto refuseAttach = [](FakeLoops& loops, const fs::path&) {
        loops.attachResult = {EBUSY, "LOOP_CONFIGURE /dev/loop7", {}};
    };
    const Case cases[] = {
        {"attach refused", refuseAttach, false, "LOOP_CONFIGURE /dev/loop7 failed (errno 16): Device or resource busy"},
        // The salvage wrote its gaps file beside the temporary; it goes too.
        {"attach refused after a salvage", refuseAttach, true,
         "LOOP_CONFIGURE /dev/loop7 failed (errno 16): Device or resource busy"},
        {"chunk missing", [](FakeLoops&, const fs::path& dir) { fs::remove(dir / "image.img.zst.part0002"); }, false,
         "cannot open chunk: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoops loops;
        c.arrange(loops, archive_.dir);
        const std::string error = errorOf([&] { mountArchive(archive_.dir, temp(), c.salvage, loops); });
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
        EXPECT_TRUE(fs::is_empty(temp()));
    }
}

// The rebuilt image would be a file the archive's checksum list does not know: a mount folder in
// the archive, or the archive itself, is refused before anything is made or attached.
TEST_F(ImageMount, AFolderInsideTheArchiveIsRefused) {
    for (const fs::path& folder : {archive_.dir / "mnt", archive_.dir, archive_.dir / "specs" / ".." / "mnt"}) {
        SCOPED_TRACE(folder.string());
        FakeLoops loops;
        const auto before = test::folderContents(archive_.dir);
        EXPECT_EQ(errorOf([&] { mountArchive(archive_.dir, folder, false, loops); }),
                  "mount folder lies inside the archive directory: " + folder.string());
        EXPECT_EQ(test::folderContents(archive_.dir), before);
        EXPECT_TRUE(loops.attachedName.empty());
    }
}

// With no --temp the temporaries go to a folder of the system's temporary folder that only the
// caller may enter; one planted there by someone else, or open to others, is refused.
TEST_F(ImageMount, DefaultFolderIsPrivate) {
    const fs::path tmp = work_.path() / "tmp";
    fs::create_directories(tmp);
    const test::ScopedEnvironment tmpdir("TMPDIR", tmp.string());
    const fs::path folder = tmp / "ostr-drive-vale";

    const fs::path vhd = mountArchive(archive_.dir, {}, false, loops_);
    EXPECT_EQ(vhd.parent_path(), folder);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(vhd.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(
        errorOf([&] { mountArchive(archive_.dir, {}, false, loops_); }),
        "mount folder " + folder.string() + " is not a private folder owned by this user; remove it and try again");
    fs::remove_all(folder);
    fs::create_directory_symlink(work_.path(), folder);
    EXPECT_NE(errorOf([&] { mountArchive(archive_.dir, {}, false, loops_); }), "");
}

TEST(MountTemporaryName, OnlyTheProgramsOwnNamesCount) {
    EXPECT_EQ(mountTemporaryName(0x1a2b), "ovl-mount-1a2b.vhd");
    EXPECT_EQ(mountTemporaryName(0), "ovl-mount-0.vhd");
    EXPECT_EQ(mountTemporaryName(UINT64_MAX), "ovl-mount-ffffffffffffffff.vhd");
    const std::pair<const char*, bool> cases[] = {
        {"ovl-mount-1a2b.vhd", true},  {"/tmp/x/ovl-mount-9.vhd", true}, {"ovl-mount-.vhd", true},
        {"ovl-mount-1a2b.VHD", false}, {"ovl-mount-1a2b.vhdx", false},   {"OVL-MOUNT-1a2b.vhd", false},
        {"disk.vhd", false},           {"ovl-mount-1a2b", false},        {"my-ovl-mount-1.vhd", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(isMountTemporaryName(name), expected) << name;
}

TEST(Unmount, DetachesAndRemovesOnlyMountTemporaries) {
    TempDir dir;
    const fs::path temporary = dir.path() / "ovl-mount-abc.vhd";
    const fs::path own = dir.path() / "disk.vhd";
    const fs::path renamed = dir.path() / "ovl-mount-abc.VHD";
    const std::vector<std::uint8_t> vhd(4096 + 512, 1);  // an image and its footer
    for (const fs::path& file : {temporary, own, renamed}) {
        test::writeBytes(file, vhd);
        test::writeBytes(fs::path(file.string() + ".salvage-gaps.txt"), {1});
    }

    FakeLoops loops;
    unmountArchive(temporary, loops);
    unmountArchive(own, loops);
    unmountArchive(renamed, loops);
    EXPECT_EQ(loops.detached, (std::vector<fs::path>{temporary, own, renamed}));
    // Only the attachment of the image without its footer is asked for.
    EXPECT_EQ(loops.detachedLimits, (std::vector<std::uint64_t>{4096, 4096, 4096}));
    // A mount temporary goes with the gaps file a salvaging mount wrote beside it.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(temporary.string() + ".salvage-gaps.txt"));
    for (const fs::path& kept : {own, renamed}) {
        EXPECT_TRUE(fs::exists(kept));
        EXPECT_TRUE(fs::exists(kept.string() + ".salvage-gaps.txt"));
    }

    struct Case {
        const char* name;
        platform::LoopOutcome outcome;
        std::string message;
    };
    platform::LoopOutcome others{ENXIO, "find the loop device of " + temporary.string(), {}};
    others.leftAlone = {"/dev/loop3", "/dev/loop5"};
    platform::LoopOutcome mounted{EBUSY, "detach /dev/loop7", "/dev/loop7"};
    mounted.usedBy = "mounted at /mnt/disk";
    const Case cases[] = {
        {"none attached",
         {ENXIO, "find the loop device of " + temporary.string(), {}},
         "no loop device is attached to " + temporary.string()},
        {"only other programs' attachments", others,
         "mount attached no loop device to " + temporary.string() +
             "; /dev/loop3, /dev/loop5 reads it as attached by another program and is left alone"},
        {"in use", mounted,
         "loop device /dev/loop7 of " + temporary.string() +
             " is in use (mounted at /mnt/disk); it stays attached: unmount or close what uses it, then run unmount "
             "again"},
        {"detach fails",
         {EBUSY, "LOOP_CLR_FD /dev/loop7", "/dev/loop7"},
         "LOOP_CLR_FD /dev/loop7 failed (errno 16): Device or resource busy"},
    };
    test::writeBytes(temporary, vhd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loops.detachResult = c.outcome;
        EXPECT_EQ(errorOf([&] { unmountArchive(temporary, loops); }), c.message);
        EXPECT_TRUE(fs::exists(temporary));  // a file still attached is never removed
    }
}

TEST(Unmount, NamesTheOtherDevicesOfTheFileWhenItDetachesItsOwn) {
    TempDir dir;
    const fs::path own = dir.path() / "disk.vhd";
    test::writeBytes(own, std::vector<std::uint8_t>(4096 + 512, 1));
    FakeLoops loops;
    loops.detachResult.leftAlone = {"/dev/loop3", "/dev/loop12"};
    testing::internal::CaptureStderr();
    unmountArchive(own, loops);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO  Detached " + own.string() +
                       "; /dev/loop3, /dev/loop12 reads it as attached by another program and is left alone\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace ovl::integrity
