/*
 * Feeds hand-written mount tables to parseMountInfo and checks the entries it returns, then asks
 * mountsFilesystemTop about folders in such a table. Because the tables are literals, these cases
 * need neither root nor real mounts; one test reads the running system's own table through
 * readMountInfo. Entries keep the order of their lines, and the last test depends on it where two
 * mounts share a folder.
 */
#include "platform/mount_info.h"

#include <gtest/gtest.h>

namespace ovl::platform {
namespace {

TEST(ParseMountInfo, ReadsDevicesMountPointsAndSources) {
    const std::string table =
        "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,errors=remount-ro\n"
        "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 propagate_from:2 - ext3 /dev/root rw\n"
        "40 22 0:31 /@ /home rw - btrfs /dev/sda2 rw,space_cache\n"
        "garbage line\n"
        "41 22 x:1 / /bad rw - ext4 /dev/sdb rw\n"
        "42 22 8:3 / /nosep rw shared:1 ext4 /dev/sdc rw\n"
        "43 22 8:4 / /tab\\011and\\134back rw - vfat /dev/sdd1 rw";
    const auto entries = parseMountInfo(table);
    // Seven lines give four entries: the garbage line, the device number x:1 and the line without
    // the lone hyphen are each dropped, and parsing goes on to the vfat line after them.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].major, 254u);
    EXPECT_EQ(entries[0].minor, 0u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].fsType, "ext4");
    EXPECT_EQ(entries[0].source, "/dev/vda");
    EXPECT_EQ(entries[1].root, "/mnt1");
    // The table writes special characters as a backslash and three octal digits: 040 is a space,
    // 011 a tab, 134 the backslash itself.
    EXPECT_EQ(entries[1].mountPoint, "/mnt/my disk");
    EXPECT_EQ(entries[1].fsType, "ext3");
    EXPECT_EQ(entries[1].source, "/dev/root");
    EXPECT_EQ(entries[2].major, 0u);
    EXPECT_EQ(entries[2].minor, 31u);
    EXPECT_EQ(entries[2].root, "/@");
    EXPECT_EQ(entries[2].source, "/dev/sda2");
    EXPECT_EQ(entries[3].mountPoint, "/tab\tand\\back");  // last line without a newline
    EXPECT_TRUE(parseMountInfo("").empty());
}

TEST(ParseMountInfo, TheRunningSystemsTableHasARoot) {
    const auto entries = readMountInfo("/proc/self/mountinfo");
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const MountEntry& e) { return e.mountPoint == "/"; }));
    // A table that cannot be opened gives no entries, just as empty text does.
    EXPECT_TRUE(readMountInfo("/nonexistent/mountinfo").empty());
}

TEST(MountsFilesystemTop, OnlyTheLatestMountAtTheFolderItselfCounts) {
    const auto table = parseMountInfo(
        "22 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "30 22 8:1 / /mnt/disk rw - ext4 /dev/sda1 rw\n"
        "31 22 8:1 /shelf /mnt/bound rw - ext4 /dev/sda1 rw\n"
        "32 22 0:40 /@home /home rw - btrfs /dev/sdb1 rw\n"
        "33 22 8:2 / /mnt/over rw - ext4 /dev/sda2 rw\n"
        "34 33 8:1 /shelf /mnt/over rw - ext4 /dev/sda1 rw\n"
        "35 22 8:1 /shelf /mnt/under rw - ext4 /dev/sda1 rw\n"
        "36 35 8:2 / /mnt/under rw - ext4 /dev/sda2 rw\n"
        "37 22 8:3 / /mnt/my\\040disk rw - xfs /dev/sda3 rw\n");
    const struct {
        const char* folder;
        bool top;
    } cases[] = {
        {"/", true},
        {"/mnt/disk", true},
        {"/mnt/my disk", true},
        {"/mnt/bound", false},  // a folder bound from inside a filesystem
        {"/home", false},       // a subvolume below the top
        {"/mnt/over", false},   // a bind mounted over the device
        {"/mnt/under", true},   // the device mounted over a bind
        {"/mnt", false},        // holds a mount point, is none
        {"/mnt/disk/sub", false},
        {"/mnt/dis", false},
    };
    // The last line naming the folder decides, by its root field: /mnt/over ends with /shelf,
    // /mnt/under with /. Paths must match whole, so /mnt/dis does not match /mnt/disk.
    for (const auto& c : cases) EXPECT_EQ(mountsFilesystemTop(table, c.folder), c.top) << c.folder;
    EXPECT_FALSE(mountsFilesystemTop({}, "/"));
}

}  // namespace
}  // namespace ovl::platform
