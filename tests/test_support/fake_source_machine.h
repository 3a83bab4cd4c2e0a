// A made-up machine for the volume tests: a system disk sda, a source disk sdb with a FAT card
// volume, an MBR extended-partition container, an ext4 volume (also bound elsewhere) and a
// volume under a logical volume that spans sdb and sdc, plus an optical drive sr0.
// Drive numbers: sda 0, sdb 1, sdc 2, sr0 1000000.
#pragma once

#include <string>

#include "test_support/fake_drive_tree.h"

namespace ovl::test {

struct FakeSourceMachine {
    FakeDriveTree tree;
    std::filesystem::path sdb;

    static constexpr const char* cardOptions =
        "rw,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,utf8,errors=remount-ro";

    FakeSourceMachine() {
        const auto sda = tree.addDisk({"sda", "pci0000:00/ata1/host0/target0:0:0/0:0:0:0", "8:0", 1000000});
        partition(sda, "sda1", "8:1", 1, 2048, 997952);
        sdb = tree.addDisk({"sdb", "pci0000:00/usb2/2-1/host6/target6:0:0/6:0:0:0", "8:16", 4000000, 512, true});
        partition(sdb, "sdb1", "8:17", 1, 2048, 409600);
        partition(sdb, "sdb2", "8:18", 2, 411648, 2);  // the container of the logical partitions
        partition(sdb, "sdb5", "8:21", 5, 413696, 1000000);
        partition(sdb, "sdb6", "8:22", 6, 1415168, 500000);
        const auto sdc = tree.addDisk({"sdc", "pci0000:00/ata2/host1/target1:0:0/1:0:0:0", "8:32", 1000000});
        partition(sdc, "sdc1", "8:33", 1, 2048, 997952);
        tree.addStackedDevice("dm-0", "253:0", {"sdb6", "sdc1"});
        holder("sdb6", "dm-0");
        holder("sdc1", "dm-0");
        tree.addDisk({"sr0", "pci0000:00/ata3/host2/target2:0:0/2:0:0:0", "11:0", 0, 2048, true});
        tree.setMounts(standardMounts());
    }

    std::string standardMounts() const {
        return "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
               "21 20 0:20 / /proc rw,nosuid,nodev,noexec,relatime shared:2 - proc proc rw\n"
               "30 20 8:17 / /media/user/CARD rw,nosuid,nodev,relatime shared:5 - vfat /dev/sdb1 " +
               std::string(cardOptions) +
               "\n"
               "31 20 8:21 / /mnt/data rw,noatime shared:6 - ext4 /dev/sdb5 rw,errors=remount-ro\n"
               "32 20 8:21 /sub /srv/sub ro,noatime shared:6 - ext4 /dev/sdb5 rw,errors=remount-ro\n"
               "33 20 253:0 / /lvm rw,relatime shared:7 - xfs /dev/mapper/vg-lv rw,attr2,inode64\n"
               "34 20 11:0 / /media/cdrom ro,nosuid,nodev,relatime shared:8 - iso9660 /dev/sr0 ro,norock\n";
    }

    platform::DriveRoots roots() const { return tree.roots(); }

    void partition(const std::filesystem::path& disk, const std::string& name, const std::string& majorMinor,
                   int number, std::uint64_t start, std::uint64_t size) {
        tree.addPartition(disk, name, majorMinor);
        FakeDriveTree::write(disk / name / "partition", std::to_string(number) + "\n");
        FakeDriveTree::write(disk / name / "start", std::to_string(start) + "\n");
        FakeDriveTree::write(disk / name / "size", std::to_string(size) + "\n");
    }

    // A holders/ entry, as the kernel makes one for a stacked device.
    void holder(const std::string& device, const std::string& stacked) {
        const auto sys = tree.root() / "sys" / "class" / "block";
        const auto at = std::filesystem::canonical(sys / device) / "holders" / stacked;
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(std::filesystem::canonical(sys / stacked), at);
    }
};

}  // namespace ovl::test
