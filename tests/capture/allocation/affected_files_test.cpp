/*
 * Follows unreadable byte regions of a drive to the files that lie on them, one layer at a time.
 * The first tests check the range arithmetic alone, the next scan a folder that plays a volume
 * with made-up file positions, then a fake machine supplies partitions and mounts, and the last
 * fixture runs the whole chain on a real ext4 loop disk. Regions are pairs of offset and length in
 * bytes of the disk, so a position inside a volume has to be shifted by the volume's disk offset
 * before the two can be compared.
 */
#include "capture/allocation/affected_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/folder_boundary.h"
#include "sources/drive_enumeration.h"
#include "test_support/external_tools.h"
#include "test_support/fake_source_machine.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

namespace fs = std::filesystem;

using Regions = std::vector<sources::BadRegion>;

// A file that cannot be opened reads as an empty text, so a search in the result then finds
// nothing.
std::string readFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent folders are made first, so callers can name a nested path directly. Only the size
// matters to the scan tests; the content is filler.
void writeFile(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A region ends before offset plus length: {1000, 512} covers 1000 to 1511. Matches come back
// whole, not clipped to the run, and in input order: the run of 2960 bytes at 50 ends at 3009, the
// last byte of {3000, 10}, so it meets all three regions, which stay unsorted. For the run at the
// top, offset plus length wraps round to 4, and that must not count as touching {0, 100}.
TEST(OverlappingRegions, ReturnsWholeRegionsThatShareAByteInInputOrder) {
    const Regions regions = {{1000, 512}, {0, 100}, {3000, 10}};
    struct Case {
        std::uint64_t offset, length;
        Regions expected;
    } cases[] = {
        {1511, 1, {{1000, 512}}},  // the region's last byte
        {488, 512, {}},            // ends where the region begins
        {1512, 100, {}},           // begins where the region ends
        {1000, 0, {}},             // an empty run touches nothing
        {50, 2960, {{1000, 512}, {0, 100}, {3000, 10}}},
        {UINT64_MAX - 5, 10, {}},  // a run at the top of the range
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlappingRegions(c.offset, c.length, regions), c.expected) << c.offset << "+" << c.length;
    }
}

// Here the result is clipped to the shared bytes, sorted and merged, so that adding up the lengths
// gives the true number of bad bytes. The overlapping regions cover 100 to 149, 100 to 179 and 120
// to 219, which together are 120 bytes from 100. In the last case the region's offset plus length
// would pass the largest 64-bit value, and the result stops where the run ends, 10 bytes on.
TEST(IntersectRegions, CountsEachBadByteOfAFileOnce) {
    struct Case {
        const char* name;
        Regions runs, regions, expected;
    } cases[] = {
        {"no regions", {{0, 4096}}, {}, {}},
        {"no runs (a sparse or empty file)", {}, {{0, 4096}}, {}},
        {"run touching the region's end", {{1511, 1}}, {{1000, 512}}, {{1511, 1}}},
        {"run ending at the region", {{488, 512}}, {{1000, 512}}, {}},
        // Two runs of one file inside one region: the region's bytes are not counted twice.
        {"two runs in one region", {{1000, 100}, {1200, 100}}, {{900, 1000}}, {{1000, 100}, {1200, 100}}},
        {"run over two regions", {{0, 10000}}, {{100, 10}, {5000, 20}}, {{100, 10}, {5000, 20}}},
        // A region journalled again after it grew overlaps its earlier self.
        {"overlapping regions", {{0, 10000}}, {{100, 50}, {100, 80}, {120, 100}}, {{100, 120}}},
        {"runs sharing blocks", {{100, 100}, {150, 100}}, {{0, 1000}}, {{100, 150}}},
        {"unsorted inputs", {{5000, 100}, {0, 100}}, {{5050, 10}, {50, 100}}, {{50, 50}, {5050, 10}}},
        {"end of the address range", {{UINT64_MAX - 100, 100}}, {{UINT64_MAX - 10, 50}}, {{UINT64_MAX - 10, 10}}},
    };
    for (const auto& c : cases) EXPECT_EQ(intersectRegions(c.runs, c.regions), c.expected) << c.name;
}

// A mounted volume played by a folder, with file positions from a table instead of the
// filesystem: offsets in the table are relative to the volume, as the filesystem reports them.
class ScanVolume : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(mount() / "a.txt", 10);
        writeFile(mount() / "docs" / "b.bin", 3000);
        writeFile(mount() / "docs" / "deep" / "c.dat", 5);
        writeFile(mount() / "clean.txt", 1);
        fs::create_directories(mount() / "empty");
        // Keyed by the bare file name, so names must differ between folders. The runs are whole
        // clusters and may be longer than the file: a.txt holds 10 bytes but takes up 4096.
        positions_ = {{"a.txt", {{0, 4096}}},
                      {"b.bin", {{8192, 4096}, {20480, 4096}}},
                      {"c.dat", {{40960, 4096}}},
                      {"clean.txt", {{61440, 4096}}}};
    }
    fs::path mount() const { return tmp_.path() / "mnt"; }
    VolumeDiskExtent extent() const {
        VolumeDiskExtent e;
        e.volume_name = "/dev/sdz1";
        e.mount_path = mount().string();
        // The volume starts 1 MiB into the disk and is 1 MiB long, so it covers disk bytes 1048576
        // to 2097151. With an offset other than zero, mixing up volume and disk positions shows in
        // the results.
        e.disk_offset = 1048576;
        e.length = 1048576;
        e.cluster_size = 4096;
        return e;
    }
    // Runs the real folder walk but answers each request for a file's positions from the table.
    // The callback adds the offset it is given to the table's values, which turns positions in the
    // volume into positions on the disk. A name without an entry gets an empty list, as a file
    // without any blocks would.
    std::vector<AffectedFile> scan(const VolumeDiskExtent& e, const Regions& regions) {
        std::vector<AffectedFile> out;
        scanVolumeForAffectedFiles(e, regions, out, [&](const fs::path& file, std::uint64_t offset, std::uint64_t) {
            ++calls_;
            Regions runs;
            for (const auto& run : positions_[file.filename().string()])
                runs.push_back({offset + run.offset, run.length});
            return runs;
        });
        return out;
    }
    // The pointer leads into the list passed in, so that list must outlive it. Paths are compared
    // as the scan reports them: relative to the mount folder, such as docs/b.bin.
    const AffectedFile* find(const std::vector<AffectedFile>& files, const std::string& path) {
        for (const auto& f : files) {
            if (f.path == path) return &f;
        }
        return nullptr;
    }

    test::TempDir tmp_;
    std::map<std::string, Regions> positions_;
    // Counts the files whose positions were asked for, which tells a folder that was not walked
    // from one that was walked without a hit.
    int calls_ = 0;
};

TEST_F(ScanVolume, NamesEachFileThatLostBytesWithItsPathSizeAndBadBytes) {
    const std::uint64_t base = 1048576;
    // One region over a.txt's tail and another spanning both runs of b.bin.
    const Regions regions = {{base + 4000, 200}, {base + 10000, 12000}, {5 * base, 512}};
    // Relative to the volume, the first region covers 4000 to 4199 and a.txt's run ends at 4095,
    // which leaves 96 bytes. The second covers 10000 to 21999: b.bin's first run ends at 12287 and
    // gives 2288 bytes, its second starts at 20480 and gives 1520. The third region lies past the
    // end of the volume. Bad bytes are counted over whole clusters, so a.txt can have more of them
    // than its size.
    const auto files = scan(extent(), regions);
    ASSERT_EQ(files.size(), 2u);
    const auto* a = find(files, "a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->volume, mount().string());
    EXPECT_EQ(a->file_size, 10u);
    EXPECT_EQ(a->regions, (Regions{{base + 4000, 96}}));
    const auto* b = find(files, "docs/b.bin");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->file_size, 3000u);
    EXPECT_EQ(b->regions, (Regions{{base + 10000, 2288}, {base + 20480, 1520}}));
}

TEST_F(ScanVolume, VolumesThatCannotBeMappedAreLeftAlone) {
    const Regions everything = {{0, UINT64_MAX}};
    auto noMount = extent();
    noMount.mount_path.clear();
    auto noCluster = extent();
    noCluster.cluster_size = 0;
    auto skipped = extent();
    skipped.skip_reason = "it is not mounted";
    auto wrongDevice = extent();
    wrongDevice.device_id = 1;  // another filesystem is mounted there
    auto elsewhere = extent();
    elsewhere.disk_offset = 100 * 1048576;  // the regions lie on another volume
    // Each extent differs from the working one in a single point, so an empty result can be put
    // down to that point.
    for (const auto& [name, e, regions] :
         {std::tuple{"no mount path", noMount, everything}, std::tuple{"no cluster size", noCluster, everything},
          std::tuple{"skipped volume", skipped, everything}, std::tuple{"wrong device", wrongDevice, everything},
          std::tuple{"regions elsewhere", elsewhere, Regions{{0, 1048576}}}}) {
        EXPECT_TRUE(scan(e, regions).empty()) << name;
    }
    // No file was even asked about, so these volumes are turned away before the walk. The scan
    // that follows uses the unchanged extent with the same regions and finds all four files, which
    // shows that the setup itself can produce hits.
    EXPECT_EQ(calls_, 0);
    const auto all = scan(extent(), everything);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_NE(find(all, "docs/deep/c.dat"), nullptr);
}

// The capture may write its archive onto the drive it reads: its own folder holds none of the
// drive's files, and what was planted there is not looked at.
TEST_F(ScanVolume, TheCapturesOwnArchiveFolderIsNotWalked) {
    const fs::path archive = mount() / "archive-1";
    writeFile(archive / "image.img.zst.part0001", 10);
    positions_["image.img.zst.part0001"] = {{0, 4096}};
    fs::create_symlink(mount() / "a.txt", archive / "a.txt");
    // Nothing hands this object to the scan, so it has to be created before the scan and stay in
    // scope until the scan is over.
    const platform::FolderBoundary boundary(archive);
    const auto files = scan(extent(), {{0, UINT64_MAX}});
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(find(files, "archive-1/image.img.zst.part0001"), nullptr);
    EXPECT_EQ(find(files, "archive-1/a.txt"), nullptr);
    // Four calls match the four files of SetUp: the archive folder was left out of the walk, not
    // filtered from the result afterwards.
    EXPECT_EQ(calls_, 4);
}

TEST_F(ScanVolume, AFilesystemMountedInsideTheVolumeIsNotWalked) {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: mounting needs root";
    const auto inner = mount() / "docs" / "other";
    fs::create_directories(inner);
    if (!test::runShell("mount -t tmpfs -o size=1m ovl-test " + test::shellQuote(inner.string()) + " 2>/dev/null")) {
        GTEST_SKIP() << "skipped: a tmpfs could not be mounted";
    }
    writeFile(inner / "elsewhere.txt", 10);
    positions_["elsewhere.txt"] = {{0, 4096}};  // would be hit if its positions were taken as this volume's
    const auto files = scan(extent(), {{0, UINT64_MAX}});
    // Unmounted before the checks, because the temporary folder cannot be removed while something
    // is mounted inside it.
    test::runShell("umount " + test::shellQuote(inner.string()));
    EXPECT_EQ(files.size(), 4u);
    for (const auto& file : files) EXPECT_EQ(file.path.find("elsewhere"), std::string::npos) << file.path;
}

TEST(FindFilesAffectedByReadErrors, NoRegionsMeansNoWork) {
    test::TempDir tmp;
    {
        // The inner block closes the log before it is read. Without regions the function returns
        // before it looks for volumes, so the warning about a drive without any must be absent.
        core::ArchiveLogScope log(tmp.path());
        EXPECT_TRUE(findFilesAffectedByReadErrors(1, {}).empty());
    }
    EXPECT_EQ(readFileText(tmp.path() / "archive.log").find("no mounted volumes"), std::string::npos);
}

TEST(DiskVolumeExtents, MapsOnlyVolumesMountedDirectlyWithFilesystemsThatReportDiskPositions) {
    test::FakeSourceMachine machine;
    test::TempDir mounts;
    const auto card = mounts.path() / "card";
    const auto data = mounts.path() / "data";
    const auto pool = mounts.path() / "pool";
    const auto secret = mounts.path() / "secret";
    for (const auto& dir : {card, data, pool, secret}) fs::create_directories(dir);
    // The last two numbers are the start and the length in sectors: sdb7 starts at 1915168 and
    // takes 100000, so sdb8 starts at 2015168. The partitions sdb1, sdb5 and sdb6 checked below
    // come with the fake machine.
    machine.partition(machine.sdb, "sdb7", "8:23", 7, 1915168, 100000);
    machine.partition(machine.sdb, "sdb8", "8:24", 8, 2015168, 100000);
    machine.partition(machine.sdb, "sdb9", "8:25", 9, 2115168, 100000);
    // sdb9 gets a device stacked on top of it and only that device is mounted, so a file's
    // position there says nothing about its place on the disk.
    machine.tree.addStackedDevice("dm-1", "253:1", {"sdb9"});
    machine.holder("sdb9", "dm-1");
    // sdb8 has no line here, which is what makes it the volume that is not mounted. Device 8:21
    // has two lines, and the choice between them must not depend on which comes first.
    machine.tree.setMounts("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n" +
                           test::mountLine(30, "8:17", card.string(), "vfat", "/dev/sdb1") +
                           // A bind mount of a sub-folder comes first; the whole filesystem is preferred.
                           "31 20 8:21 /sub /srv/sub rw - ext4 /dev/sdb5 rw\n" +
                           test::mountLine(32, "8:21", data.string(), "ext4", "/dev/sdb5") +
                           test::mountLine(33, "253:0", "/lvm", "xfs", "/dev/mapper/vg-lv") +
                           test::mountLine(34, "8:23", pool.string(), "btrfs", "/dev/sdb7") +
                           test::mountLine(35, "253:1", secret.string(), "ext4", "/dev/mapper/secret"));

    const auto extents = diskVolumeExtents(1, machine.roots());
    std::map<std::string, VolumeDiskExtent> byName;
    for (const auto& e : extents) byName[fs::path(e.volume_name).filename().string()] = e;
    // Checked before the lookups, since the index operator of a map would quietly add an empty
    // entry for a missing name.
    ASSERT_EQ(byName.size(), 6u);

    const auto& sdb1 = byName["sdb1"];
    EXPECT_EQ(sdb1.mount_path, card.string());
    // The partition table counts in sectors and the extent in bytes: sector 2048 becomes byte
    // 1048576.
    EXPECT_EQ(sdb1.disk_offset, 2048u * 512);
    EXPECT_EQ(sdb1.length, 409600u * 512);
    EXPECT_GT(sdb1.cluster_size, 0u);
    EXPECT_EQ(sdb1.skip_reason, "");
    EXPECT_EQ(byName["sdb5"].mount_path, data.string());
    EXPECT_EQ(byName["sdb5"].disk_offset, 413696u * 512);
    EXPECT_EQ(byName["sdb5"].skip_reason, "");
    EXPECT_EQ(byName["sdb6"].skip_reason, "it spans more than one disk");
    EXPECT_EQ(byName["sdb7"].skip_reason, "its filesystem (btrfs) does not report positions on the disk");
    EXPECT_EQ(byName["sdb8"].skip_reason, "it is not mounted");
    EXPECT_EQ(byName["sdb9"].skip_reason,
              "it is mounted only through /dev/mapper/secret, whose positions cannot be traced to the disk");

    // Neither number belongs to a drive of this machine, and the answer is an empty list, not an
    // error.
    EXPECT_TRUE(diskVolumeExtents(-1, machine.roots()).empty());
    EXPECT_TRUE(diskVolumeExtents(9, machine.roots()).empty());

    // The fake mounts are folders of another filesystem: each mapped volume is refused when it
    // is scanned, every other one is named with its reason, and nothing is reported.
    test::TempDir logDir;
    {
        core::ArchiveLogScope log(logDir.path());
        EXPECT_TRUE(findFilesAffectedByReadErrors(1, {{0, UINT64_MAX}}, machine.roots()).empty());
        EXPECT_TRUE(findFilesAffectedByReadErrors(9, {{0, 512}}, machine.roots()).empty());
    }
    const auto log = readFileText(logDir.path() / "archive.log");
    EXPECT_NE(log.find("INFO  Scanning " + card.string() + " for files affected by read errors...\n"),
              std::string::npos);
    EXPECT_NE(log.find("WARN  Skipping " + card.string() + ": the filesystem found there is not " +
                       (machine.roots().dev / "sdb1").string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO  Not scanning " + (machine.roots().dev / "sdb8").string() +
                       " for files affected by read errors: it is not mounted\n"),
              std::string::npos);
    EXPECT_NE(log.find("WARN  no mounted volumes found on PhysicalDrive9 \u2014 cannot map bad regions to files\n"),
              std::string::npos);
}

// Returns what the command printed, without trailing newlines and blanks, so that a device path
// can be put straight into the next command. The exit status is dropped; callers judge success by
// the text, which is empty if the shell could not be started.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
    ::pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// The whole chain on a real filesystem: an ext4 disk on a loop device, mounted read-only, its
// files' positions from the kernel, the bad regions placed on blocks that debugfs names.
class MountedLoopDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "skipped: loop devices and mounts need root";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "skipped: /dev/loop-control does not exist";
        for (const char* tool : {"losetup", "mke2fs", "debugfs", "mount", "umount"}) {
            if (!test::haveProgram(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed";
        }
        const auto content = tmp_.path() / "content";
        fs::create_directories(content / "dir");
        std::string big(300000, '\0');
        // Puts varied bytes into every block, because blocks of zeros may be stored as holes,
        // which have no position on the disk.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
        std::ofstream(content / "big.bin", std::ios::binary) << big;
        std::ofstream(content / "dir" / "small.txt", std::ios::binary) << "hi\n";
        std::ofstream(content / "clean.txt", std::ios::binary) << "untouched";
        const auto image = tmp_.path() / "disk.img";
        // The files are put in while the filesystem is made, so no writable mount is needed. The
        // fixed block size of 4096 lets the test turn block numbers into byte offsets.
        ASSERT_TRUE(test::runShell("truncate -s 6M " + test::shellQuote(image.string()) +
                                   " && mke2fs -q -F -t ext4 -b 4096 -d " + test::shellQuote(content.string()) + " " +
                                   test::shellQuote(image.string()) + " >/dev/null 2>&1"));
        device_ = runCommand("losetup --find --show " + test::shellQuote(image.string()) + " 2>/dev/null");
        if (device_.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "skipped: no free loop device could be attached";
        mount_ = tmp_.path() / "mnt";
        fs::create_directories(mount_);
        if (!test::runShell("mount -o ro " + device_ + " " + test::shellQuote(mount_.string()) + " 2>/dev/null")) {
            GTEST_SKIP() << "skipped: the ext4 loop disk could not be mounted";
        }
        mounted_ = true;
    }
    // googletest calls this even after SetUp skipped or failed, so each step first checks how far
    // SetUp got. The filesystem has to leave the device before the device is detached.
    void TearDown() override {
        if (mounted_) runCommand("umount " + test::shellQuote(mount_.string()) + " 2>/dev/null");
        if (!device_.empty()) runCommand("losetup -d " + device_ + " 2>/dev/null");
    }
    // Takes a path from the root of the ext4 filesystem and returns its block numbers in the order
    // debugfs prints them. Reading stops at the first word that is not a number, so a failed
    // command gives an empty or short list, which the caller has to check.
    std::vector<std::uint64_t> blocksOf(const std::string& file) {
        std::istringstream in(runCommand("debugfs -R 'blocks " + file + "' " + device_ + " 2>/dev/null"));
        std::vector<std::uint64_t> blocks;
        for (std::uint64_t block = 0; in >> block;) blocks.push_back(block);
        return blocks;
    }

    test::TempDir tmp_;
    std::string device_;
    fs::path mount_;
    bool mounted_ = false;
};

TEST_F(MountedLoopDisk, NamesTheFilesWhoseBlocksLieInTheRegions) {
    const auto drives = sources::enumerateDrives();
    const auto drive = std::find_if(drives.begin(), drives.end(),
                                    [&](const sources::DriveInfo& d) { return d.devicePath == device_; });
    ASSERT_NE(drive, drives.end()) << device_;
    const auto big = blocksOf("/big.bin");
    const auto small = blocksOf("/dir/small.txt");
    // 300000 bytes need 74 blocks of 4096, so block 20 used below surely exists. The file of 3
    // bytes must have exactly one.
    ASSERT_GT(big.size(), 40u);
    ASSERT_EQ(small.size(), 1u);

    const std::uint64_t block = 4096;
    // The filesystem fills the whole device without a partition table, so block number times 4096
    // is already the disk offset. The first region stays inside one block, from byte 100 to 1099,
    // and so comes back unchanged.
    const Regions regions = {{big[20] * block + 100, 1000}, {small[0] * block, block}};
    auto files = findFilesAffectedByReadErrors(drive->number, regions);
    // The order of a folder walk is not fixed, so the files are sorted before they are checked by
    // index.
    std::sort(files.begin(), files.end(), [](const AffectedFile& a, const AffectedFile& b) { return a.path < b.path; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "big.bin");
    EXPECT_EQ(files[0].volume, mount_.string());
    EXPECT_EQ(files[0].file_size, 300000u);
    EXPECT_EQ(files[0].regions, (Regions{{big[20] * block + 100, 1000}}));
    EXPECT_EQ(files[1].path, "dir/small.txt");
    EXPECT_EQ(files[1].file_size, 3u);
    EXPECT_EQ(files[1].regions, (Regions{{small[0] * block, block}}));

    // A region on metadata only (the superblock's block) names no file.
    EXPECT_TRUE(findFilesAffectedByReadErrors(drive->number, {{0, 2048}}).empty());
}

}  // namespace
}  // namespace ovl::capture
