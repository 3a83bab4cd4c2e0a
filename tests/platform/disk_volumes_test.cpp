#include "platform/disk_volumes.h"

#include <gtest/gtest.h>

#include "test_support/fake_source_machine.h"

namespace ovl::platform {
namespace {

using test::FakeDriveTree;
using test::FakeSourceMachine;

std::vector<std::string> names(const DiskVolumeListing& listing) {
    std::vector<std::string> out;
    for (const auto& volume : listing.volumes) out.push_back(volume.name);
    return out;
}

std::vector<std::string> mountPoints(const DiskVolume& volume) {
    std::vector<std::string> out;
    for (const auto& mount : volume.mounts) out.push_back(mount.mountPoint);
    return out;
}

TEST(ListDiskVolumes, PartitionsWithTheirPlaceStackAndMounts) {
    FakeSourceMachine machine;
    const auto listing = listDiskVolumes(machine.roots(), "sdb");
    EXPECT_TRUE(listing.complete);
    EXPECT_TRUE(listing.notes.empty());
    // The two-sector container of the logical partitions is not a volume.
    ASSERT_EQ(names(listing), (std::vector<std::string>{"sdb1", "sdb5", "sdb6"}));

    const auto& card = listing.volumes[0];
    EXPECT_EQ(card.deviceNode, machine.roots().dev / "sdb1");
    EXPECT_EQ(card.offset, 2048u * 512);
    EXPECT_EQ(card.length, 409600u * 512);
    EXPECT_FALSE(card.spansMultipleDisks);
    ASSERT_EQ(mountPoints(card), (std::vector<std::string>{"/media/user/CARD"}));
    EXPECT_EQ(card.mounts[0].superOptions, FakeSourceMachine::cardOptions);

    EXPECT_EQ(mountPoints(listing.volumes[1]), (std::vector<std::string>{"/mnt/data", "/srv/sub"}));
    EXPECT_EQ(listing.volumes[1].offset, 413696u * 512);

    // sdb6 carries a logical volume that also lies on sdc; its mount is the volume's.
    const auto& lvm = listing.volumes[2];
    EXPECT_EQ(lvm.holders, (std::vector<std::string>{"dm-0"}));
    EXPECT_TRUE(lvm.spansMultipleDisks);
    EXPECT_EQ(mountPoints(lvm), (std::vector<std::string>{"/lvm"}));
}

TEST(ListDiskVolumes, ADiskWithoutPartitionsIsItsOwnVolume) {
    FakeSourceMachine machine;
    machine.tree.addDisk({"sdd", "pci0000:00/usb3/host7/target7:0:0/7:0:0:0", "8:48", 30000});
    machine.tree.setMounts(machine.standardMounts() + test::mountLine(40, "8:48", "/media/stick", "exfat", "/dev/sdd"));
    const auto listing = listDiskVolumes(machine.roots(), "sdd");
    ASSERT_EQ(names(listing), (std::vector<std::string>{"sdd"}));
    EXPECT_EQ(listing.volumes[0].offset, 0u);
    EXPECT_EQ(listing.volumes[0].length, 30000u * 512);
    EXPECT_EQ(mountPoints(listing.volumes[0]), (std::vector<std::string>{"/media/stick"}));
}

TEST(ListDiskVolumes, APartitionedDiskMountedAsAWholeIsAVolumeToo) {
    FakeSourceMachine machine;
    machine.tree.setMounts(machine.standardMounts() + test::mountLine(40, "8:16", "/media/iso", "iso9660", "/dev/sdb"));
    const auto listing = listDiskVolumes(machine.roots(), "sdb");
    EXPECT_EQ(names(listing), (std::vector<std::string>{"sdb", "sdb1", "sdb5", "sdb6"}));
}

TEST(ListDiskVolumes, AVolumeMountedInsideAnotherComesFirst) {
    FakeSourceMachine machine;
    machine.tree.setMounts("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n" +
                           test::mountLine(30, "8:17", "/mnt/a", "vfat", "/dev/sdb1") +
                           test::mountLine(31, "8:22", "/mnt/ab", "ext4", "/dev/sdb6") +
                           test::mountLine(32, "8:21", "/mnt/a/b", "ext4", "/dev/sdb5"));
    EXPECT_EQ(names(listDiskVolumes(machine.roots(), "sdb")), (std::vector<std::string>{"sdb5", "sdb1", "sdb6"}));
}

TEST(ListDiskVolumes, WhatCannotBeTracedMakesTheListingIncomplete) {
    FakeSourceMachine machine;
    // A block-backed mount whose device sysfs does not know; anonymous mounts are fine.
    machine.tree.setMounts(machine.standardMounts() + test::mountLine(40, "8:99", "/mnt/ghost", "ext4", "/dev/sdq1") +
                           test::mountLine(41, "0:55", "/run/user", "tmpfs", "tmpfs") +
                           test::mountLine(42, "0:56", "/home", "btrfs", "/dev/sdz2"));
    auto listing = listDiskVolumes(machine.roots(), "sdb");
    EXPECT_FALSE(listing.complete);
    EXPECT_EQ(listing.notes,
              (std::vector<std::string>{"/mnt/ghost: its device 8:99 (/dev/sdq1) could not be traced in sysfs",
                                        "/home: its device 0:56 (/dev/sdz2) could not be traced in sysfs"}));
    EXPECT_EQ(listing.volumes.size(), 3u);

    machine.tree.setMounts("");
    listing = listDiskVolumes(machine.roots(), "sdb");
    EXPECT_FALSE(listing.complete);
    EXPECT_EQ(listing.notes, (std::vector<std::string>{"the mount table " + machine.roots().mountInfo.string() +
                                                       " could not be read"}));

    listing = listDiskVolumes(machine.roots(), "sdx");
    EXPECT_FALSE(listing.complete);
    EXPECT_TRUE(listing.volumes.empty());
    EXPECT_EQ(listing.notes,
              (std::vector<std::string>{"sdx: the disk is not listed in " + (machine.roots().sys / "block").string()}));
}

TEST(ListDiskVolumes, AnonymousMountsFromADeviceNodeAreTracedThroughIt) {
    FakeSourceMachine machine;
    // btrfs reports an anonymous device; the node it was mounted from names the partition.
    machine.tree.setMounts(machine.standardMounts() +
                           "40 20 0:44 /@home /home rw - btrfs /dev/sdb6 rw,subvol=/@home\n");
    const auto listing = listDiskVolumes(machine.roots(), "sdb");
    EXPECT_TRUE(listing.complete);
    EXPECT_EQ(mountPoints(listing.volumes[2]), (std::vector<std::string>{"/lvm", "/home"}));
}

}  // namespace
}  // namespace ovl::platform
