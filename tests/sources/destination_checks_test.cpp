/*
 * Checks how facts about a capture destination are gathered and how they turn into findings. Some
 * tests fill DestinationFacts by hand and pass them to destinationPreflight. The Destination
 * fixture obtains them from estimateDestinationSpace, with a real temporary folder presented as
 * the mount point of a device on a fake machine, so the write probe touches real files while disks
 * and mounts are invented. Findings are compared by code and in order, and by full text where the
 * wording depends on the facts.
 */
#include "sources/destination_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "test_support/fake_source_machine.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

namespace fs = std::filesystem;
using test::FakeSourceMachine;

constexpr std::uint64_t gib = 1024ull * 1024 * 1024;

// Keeps the order of the findings, so comparing the result with a list also checks the order in
// which they are reported.
std::vector<std::string> codes(const std::vector<DestinationFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& finding : findings) out.push_back(finding.code);
    return out;
}

// Has to equal the name that the write probe builds, process id included. Otherwise the planted
// link would not be in the probe's way and its test would fail.
std::string probeName() { return ".ostrandvale-write-probe-" + std::to_string(getpid()) + ".tmp"; }

TEST(EstimateArchiveBytes, ConservativeFormula) {
    struct Case {
        std::uint64_t bytes;
        std::int32_t percent;
        std::uint64_t estimate;
    };
    // Whole hundreds and the remainder are scaled separately, which keeps the product small. In
    // the last case half the maximum plus ten times as much cannot fit in 64 bits, so the estimate
    // stops at the maximum instead of wrapping to a small number.
    const Case cases[] = {
        {250, 150, 625},      // 250 + 2 × 150 + (50 × 150) / 100
        {99, 1, 99},          // (99 × 1) / 100 rounds down to nothing
        {1000, -5, 1000},     // a negative percentage counts as 0
        {1000, 5000, 11000},  // capped at 1000 %
        {100, 0, 100},
        {0, 10, 0},
        {std::numeric_limits<std::uint64_t>::max() / 2, 1000, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(estimateArchiveBytes(c.bytes, c.percent), c.estimate) << c.bytes << " " << c.percent;
}

TEST(DestinationPreflight, FindingsInTheirFixedOrder) {
    // Sets as many problems as can be reported together. writable and diskKnown keep their false
    // defaults, which accounts for the second and the last finding.
    DestinationFacts all;
    all.sharesDiskWithSource = true;
    all.writeError = "errno 30: Read-only file system";
    all.estimateKnown = true;
    all.estimatedArchiveBytes = 3 * gib;
    all.freeSpaceKnown = true;
    all.freeBytes = gib;
    all.filesystem = "vfat";
    // One byte short of 4 GiB, shown as 4.00 GiB after rounding.
    all.fileSizeLimit = 4294967295;
    // Takes the place of the milder destination-file-size-limit finding, which appears further
    // down where the limit is set without this flag.
    all.chunkTooLarge = true;
    const auto findings = destinationPreflight(all);
    EXPECT_EQ(codes(findings),
              (std::vector<std::string>{"destination-on-source", "destination-not-writable", "destination-space",
                                        "destination-chunk-too-large", "destination-disk-unknown"}));
    for (const auto& finding : findings) EXPECT_EQ(finding.advisory, finding.code == "destination-disk-unknown");
    EXPECT_EQ(findings[1].detail, "the destination could not be written to: errno 30: Read-only file system");
    EXPECT_EQ(findings[2].detail,
              "free space 1.00 GiB is below the conservative estimate 3.00 GiB for this capture. Compression will "
              "usually beat that estimate, but a drive full of photographs or video will not, and running out "
              "mid-capture wastes the whole run");
    EXPECT_EQ(findings[3].detail,
              "vfat limits one file to 4.00 GiB, which is smaller than this capture's chunk size. Chunks usually "
              "compress well below their raw size, but an incompressible stretch of the source will not, and the "
              "capture would fail partway through. Lower --chunk-size-gib or use an NTFS or exFAT destination");
    EXPECT_EQ(findings[4].detail,
              "Ostrandvale could not determine which physical disk holds the destination, so it cannot confirm the "
              "destination is not the source drive. Confirm this yourself");

    // With no writeError the message ends without a colon and reason. Unknown free space is a
    // finding of its own and comes after the unknown disk.
    DestinationFacts none;  // nothing known at all
    EXPECT_EQ(codes(destinationPreflight(none)),
              (std::vector<std::string>{"destination-not-writable", "destination-disk-unknown",
                                        "destination-space-unknown"}));
    EXPECT_EQ(destinationPreflight(none)[0].detail, "the destination could not be written to");

    DestinationFacts fine;
    fine.writable = true;
    fine.diskKnown = true;
    fine.freeSpaceKnown = true;
    fine.freeBytes = 10;
    fine.estimateKnown = true;
    fine.estimatedArchiveBytes = 10;  // exactly enough
    EXPECT_TRUE(destinationPreflight(fine).empty());
    // Adding only the limit to facts that gave no findings shows that the advisory comes from it
    // alone.
    fine.fileSizeLimit = 4294967295;
    fine.filesystem = "msdos";
    const auto limited = destinationPreflight(fine);
    ASSERT_EQ(codes(limited), (std::vector<std::string>{"destination-file-size-limit"}));
    EXPECT_TRUE(limited[0].advisory);
    EXPECT_EQ(limited[0].detail,
              "msdos limits one file to 4.00 GiB. Capture fits within that, but extracting the whole image writes a "
              "single file the size of the source drive, so that will need an NTFS or exFAT destination");
}

class Destination : public testing::Test {
protected:
    // 8:17 is the first partition of the second disk, which the fake machine numbers as drive 1.
    Destination() { mountHere("8:17", "vfat", "/dev/sdb1"); }

    // The temporary folder is made to look like the mount point of a device of the fake machine.
    void mountHere(const std::string& majorMinor, const std::string& type, const std::string& source) {
        // Replaces the whole table, so a later call moves the folder to another device. The root
        // entry catches paths outside the folder. The folder is resolved first, since a mount
        // table holds real paths and the temporary directory may be reached through a link.
        machine.tree.setMounts("20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" +
                               test::mountLine(30, majorMinor, fs::canonical(dir.path()).string(), type, source));
    }
    // `drive` is the source's disk number, and `bytes` is the amount to capture, where 0 leaves
    // the estimate unknown.
    DestinationFacts facts(const fs::path& path, std::int32_t drive, std::uint64_t chunk = gib,
                           std::uint64_t bytes = 0) {
        DestinationEnvironment env;
        env.roots = machine.roots();
        // The fixed 10 is the percentage added to the estimate: 1000 bytes become 1000 + 10 × 10 =
        // 1100.
        return estimateDestinationSpace(path, drive, bytes, 10, chunk, env);
    }

    FakeSourceMachine machine;
    test::TempDir dir;
};

TEST_F(Destination, AFatVolumeOnTheSourceDisk) {
    // A 4 GiB chunk is 4294967296 bytes, a single byte above the vfat limit, so this is the
    // smallest chunk that is too large.
    auto f = facts(dir.path(), 1, 4 * gib);
    EXPECT_EQ(f.path, dir.path());
    EXPECT_EQ(f.diskNumbers, (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(f.diskKnown);
    EXPECT_FALSE(f.remote);
    EXPECT_TRUE(f.sharesDiskWithSource);
    EXPECT_TRUE(f.writable) << f.writeError;
    EXPECT_TRUE(f.freeSpaceKnown);
    EXPECT_GT(f.totalBytes, 0u);
    EXPECT_EQ(f.filesystem, "vfat");
    EXPECT_EQ(f.fileSizeLimit, 4294967295u);
    EXPECT_TRUE(f.chunkTooLarge);
    EXPECT_FALSE(f.estimateKnown);
    EXPECT_EQ(codes(destinationPreflight(f)),
              (std::vector<std::string>{"destination-on-source", "destination-chunk-too-large"}));
    EXPECT_TRUE(fs::is_empty(dir.path()));  // the probe file is gone

    // Now the source is another disk and a 1 GiB chunk fits, so neither earlier finding remains
    // and the limit is mentioned only as advice about extraction.
    f = facts(dir.path(), 0, gib, 1000);
    EXPECT_FALSE(f.sharesDiskWithSource);
    EXPECT_FALSE(f.chunkTooLarge);
    EXPECT_TRUE(f.estimateKnown);
    EXPECT_EQ(f.estimatedArchiveBytes, 1100u);
    EXPECT_EQ(codes(destinationPreflight(f)), (std::vector<std::string>{"destination-file-size-limit"}));

    // Not a drive: nothing to share.
    EXPECT_FALSE(facts(dir.path(), -1).sharesDiskWithSource);
}

TEST_F(Destination, DisksAreFollowedThroughStackedDevices) {
    // The logical volume spans disks 1 and 2. Sharing either of them with the source is enough, so
    // drive 2 counts as a match although it is not the first in the list.
    mountHere("253:0", "xfs", "/dev/mapper/vg-lv");
    const auto f = facts(dir.path(), 2);
    EXPECT_EQ(f.diskNumbers, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(f.sharesDiskWithSource);
    // Zero stands for no known limit, so xfs leads to no finding about file sizes.
    EXPECT_EQ(f.fileSizeLimit, 0u);

    // Major number 0 has no block device behind it, so there is no disk to follow. The result is
    // an advisory, not a refusal.
    mountHere("0:50", "tmpfs", "tmpfs");
    const auto memory = facts(dir.path(), 1);
    EXPECT_FALSE(memory.diskKnown);
    EXPECT_EQ(codes(destinationPreflight(memory)), (std::vector<std::string>{"destination-disk-unknown"}));
}

TEST_F(Destination, ANetworkShareIsNeverTracedToADisk) {
    mountHere("0:60", "nfs4", "nas:/export/archives");
    const auto f = facts(dir.path(), 1);
    EXPECT_TRUE(f.remote);
    EXPECT_FALSE(f.diskKnown);
    // False here means that nothing was established, which is why the finding below asks the user
    // to confirm it.
    EXPECT_FALSE(f.sharesDiskWithSource);
    const auto findings = destinationPreflight(f);
    ASSERT_EQ(codes(findings), (std::vector<std::string>{"destination-disk-unknown"}));
    // The wording differs from that for a local disk that could not be identified, because the
    // remote flag selects a text about shares.
    EXPECT_EQ(findings[0].detail,
              "NAS and other network destinations are supported, but Ostrandvale cannot tell which physical disk "
              "holds this share. Confirm it is not the source drive shared back to this machine");
}

TEST_F(Destination, AFolderStillToBeMadeIsProbedInItsNearestParent) {
    // Two levels are missing, so the facts come from the temporary folder itself. The checks below
    // make sure that probing leaves no file there and does not create the missing folders.
    const auto f = facts(dir.path() / "archives" / "new", 0);
    EXPECT_TRUE(f.writable) << f.writeError;
    EXPECT_EQ(f.filesystem, "vfat");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "archives"));
}

TEST_F(Destination, AFileIsNoDestination) {
    std::ofstream(dir.path() / "file") << "x";
    // In the second path a component is a file, so the folder could never be made. Both errors
    // name the path that was asked for, not the file in the way.
    for (const auto& path : {dir.path() / "file", dir.path() / "file" / "below"}) {
        const auto f = facts(path, 0);
        EXPECT_FALSE(f.writable);
        EXPECT_EQ(f.writeError, "destination is not an existing directory: " + path.string());
        EXPECT_EQ(
            destinationPreflight(f)[0].detail,
            "the destination could not be written to: destination is not an existing directory: " + path.string());
    }
}

TEST_F(Destination, APlantedLinkAtTheProbeNameIsNeitherFollowedNorRemoved) {
    test::TempDir elsewhere;
    const auto target = elsewhere.path() / "precious";
    std::ofstream(target) << "keep";
    // The link sits exactly where the probe wants to create its file. Error 17 shows that creation
    // insists on a new name; opening through the link would have overwritten the target.
    fs::create_symlink(target, dir.path() / probeName());
    const auto f = facts(dir.path(), 0);
    EXPECT_FALSE(f.writable);
    EXPECT_EQ(f.writeError, "errno 17: File exists");
    // Cleanup may remove only what the probe itself created, so after a failed creation the link
    // must still be there.
    EXPECT_TRUE(fs::is_symlink(dir.path() / probeName()));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(Destination, VolumePathAndNearestExistingDirectory) {
    // The last component does not exist, so the answer has to come from the part of the path that
    // does.
    EXPECT_EQ(volumePathOf(dir.path() / "x", machine.roots()), fs::canonical(dir.path()));
    EXPECT_EQ(volumePathOf("/usr", machine.roots()), fs::path("/"));
    EXPECT_EQ(nearestExistingDirectory(dir.path() / "a" / "b" / "c"), dir.path());
    std::ofstream(dir.path() / "file") << "x";
    // The search stops at the file and returns it instead of the folder above, which lets the
    // caller see that a non-directory blocks the path.
    EXPECT_EQ(nearestExistingDirectory(dir.path() / "file" / "b"), dir.path() / "file");
}

// The final check uses a name of 300 characters. Common Linux filesystems allow 255 bytes in one
// name, so the lookup fails with something other than "not found", and that has to be thrown.
TEST(RefuseExistingArchiveDirectory, AnythingAtThePathIsRefused) {
    test::TempDir dir;
    EXPECT_FALSE(refuseExistingArchiveDirectory(dir.path() / "archive-1").refused);
    fs::create_directory(dir.path() / "folder");
    std::ofstream(dir.path() / "file") << "x";
    // A status call that follows links would report this path as missing, so the check has to look
    // at the link itself.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    for (const char* name : {"folder", "file", "dangling"}) {
        const auto path = dir.path() / name;
        const auto refusal = refuseExistingArchiveDirectory(path);
        EXPECT_TRUE(refusal.refused) << name;
        EXPECT_EQ(refusal.code, "archive-directory-already-exists");
        EXPECT_EQ(refusal.title, "The archive destination already exists");
        EXPECT_EQ(refusal.detail, "Ostrandvale will not overwrite or add files to the existing path: " + path.string());
        EXPECT_EQ(refusal.steps, (std::vector<std::string>{
                                     "Return to Create archive and enter a different Archive name, then try again.",
                                     "Or choose a different Save location.",
                                     "If the existing folder is an interrupted capture, open Archives and use "
                                     "Resume instead."}));
    }
    // A status that cannot be read is not taken for a free path.
    EXPECT_THROW(refuseExistingArchiveDirectory(dir.path() / std::string(300, 'x')), fs::filesystem_error);
}

}  // namespace
}  // namespace ovl::sources
