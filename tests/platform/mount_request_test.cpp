/*
 * Checks how one parsed mount entry becomes a request to mount it again, as a filesystem or as a
 * bind, and how the mount holding a path is picked from a table. Every test starts from mountinfo
 * text put through parseMountInfo, so the requests are built from entries as the parser fills
 * them.
 */
#include "platform/mount_request.h"

#include <gtest/gtest.h>

namespace ovl::platform {
namespace {

// Records a failure unless the line gives exactly one entry; with none it returns a default entry,
// since front() on an empty vector is undefined.
MountEntry entry(const std::string& line) {
    const auto entries = parseMountInfo(line);
    EXPECT_EQ(entries.size(), 1u) << line;
    return entries.empty() ? MountEntry{} : entries.front();
}

TEST(RemountRequest, SplitsFlagsFromFilesystemOptions) {
    struct Case {
        const char* line;
        std::vector<std::string> flags;
        const char* data;
    };
    // Flags come from the mount options first, then from the filesystem's own; the remaining words
    // stay in data, in order. rw is dropped, and ro appears once even when both lists hold it, as
    // in the second case.
    const Case cases[] = {
        {"30 20 8:17 / /media/CARD rw,nosuid,nodev,relatime shared:5 - vfat /dev/sdb1 "
         "rw,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,utf8,errors=remount-ro",
         {"nosuid", "nodev", "relatime"},
         "fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,utf8,errors=remount-ro"},
        {"31 20 8:21 / /mnt/data ro,noexec,noatime,nodiratime - ext4 /dev/sdb5 ro,sync,lazytime,errors=remount-ro",
         {"ro", "noexec", "noatime", "nodiratime", "sync", "lazytime"},
         "errors=remount-ro"},
        // No atime word at all: the mount was made with strictatime.
        {"32 20 8:21 / /mnt/strict rw,nosymfollow - ext4 /dev/sdb5 rw,dirsync",
         {"nosymfollow", "strictatime", "dirsync"},
         ""},
    };
    for (const auto& c : cases) {
        const auto request = remountRequest(entry(c.line));
        EXPECT_EQ(request.flags, c.flags) << c.line;
        EXPECT_EQ(request.data, c.data) << c.line;
        EXPECT_FALSE(request.bind);
    }
}

TEST(RemountRequest, NamesSourceTargetAndType) {
    const auto e = entry("31 20 8:21 / /mnt/my\\040data rw,relatime - ext4 /dev/sdb5 rw");
    auto request = remountRequest(e);
    EXPECT_EQ(request.source, "/dev/sdb5");
    EXPECT_EQ(request.target, "/mnt/my data");
    EXPECT_EQ(request.fsType, "ext4");
    // A source given by the caller replaces the one in the table.
    EXPECT_EQ(remountRequest(e, "/dev/other").source, "/dev/other");

    // A bind takes the given path as its source instead of /dev/sdb5 and carries no filesystem
    // type.
    const auto bind = bindRequest(entry("32 20 8:21 /sub /srv/sub ro,noatime - ext4 /dev/sdb5 rw"), "/mnt/data/sub");
    EXPECT_TRUE(bind.bind);
    EXPECT_EQ(bind.source, "/mnt/data/sub");
    EXPECT_EQ(bind.target, "/srv/sub");
    EXPECT_TRUE(bind.fsType.empty());
    EXPECT_EQ(bind.flags, (std::vector<std::string>{"ro", "noatime"}));
}

TEST(ParseMountInfo, KeepsBothSetsOfOptions) {
    // The options before the hyphen belong to this mount, the last field to the filesystem.
    const auto e = entry("36 35 98:0 /mnt1 /mnt/x rw,noatime master:1 - ext3 /dev/root rw,errors=continue");
    EXPECT_EQ(e.mountOptions, "rw,noatime");
    EXPECT_EQ(e.superOptions, "rw,errors=continue");
}

TEST(MountContaining, PicksTheLongestMountPointThatHoldsThePath) {
    const auto table = parseMountInfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:17 / /media/card rw - vfat /dev/sdb1 rw\n"
        "3 1 8:18 / /media/cardx rw - vfat /dev/sdb2 rw\n"
        "4 2 0:40 / /media/card rw - tmpfs tmpfs rw\n");
    const auto at = [&](const char* path) {
        const auto* mount = mountContaining(table, path);
        // Turns a null result into a word, so that a missing mount can be compared like a source.
        return mount == nullptr ? std::string("none") : mount->source;
    };
    EXPECT_EQ(at("/"), "/dev/sda1");
    EXPECT_EQ(at("/home/user"), "/dev/sda1");
    // /media/card is a prefix of this path as text only; a mount point must end where a path
    // component ends.
    EXPECT_EQ(at("/media/cardx/a"), "/dev/sdb2");
    EXPECT_EQ(at("/media/card"), "tmpfs");  // the later mount lies over the earlier one
    EXPECT_EQ(at("/media/card/photos"), "tmpfs");
    EXPECT_EQ(at("relative"), "none");
    EXPECT_EQ(mountContaining({}, "/x"), nullptr);
}

}  // namespace
}  // namespace ovl::platform
