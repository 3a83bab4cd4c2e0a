/*
 * Checks drive enumeration, the mapping from drive numbers to device nodes and the bus type names,
 * using a made-up tree of sysfs, udev data, device nodes and a mount table in place of the real
 * machine. Most tests build a Machine, change its files or mounts, then call enumerateDrives with
 * roots that point into that tree. Some hand over scripted devices that answer, fail or hang on
 * open, or put a hanging file in the tree, to exercise the deadline and the grace period. Changes
 * to the tree have to be made before the enumeration reads it.
 */
#include "sources/drive_enumeration.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "test_support/fake_drive_tree.h"
#include "test_support/scripted_devices.h"

namespace ovl::sources {
namespace {

using test::FakeDisk;
using test::FakeDriveTree;
using test::mountLine;

// The hostN part of each path matches one of the scsi_host folders that Machine fills in: host0
// and host1 report ahci, host6 reports usb-storage. The expected buses are SATA for the first two
// and USB for the third, so a host number changed here has to change there too.
const char* const sataPath = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
const char* const usbPath = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
const char* const opticalPath = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";

// A machine with one of each kind of drive, plus block devices that are not drives.
struct Machine {
    FakeDriveTree tree;
    std::filesystem::path sda;

    Machine() {
        test::FakeDriveTree::write(tree.root() / "sys/class/scsi_host/host0/proc_name", "ahci\n");
        test::FakeDriveTree::write(tree.root() / "sys/class/scsi_host/host1/proc_name", "ahci\n");
        test::FakeDriveTree::write(tree.root() / "sys/class/scsi_host/host6/proc_name", "usb-storage\n");

        // After name, path and major:minor come the size, the sector size and the removable and
        // rotational flags. The size counts units of 512 bytes, as sysfs does.
        FakeDisk sataSsd{"sda", sataPath, "8:0", 1000215216, 512, false, false, "scsi"};
        // The attributes carry padding and a newline as the kernel writes them. The expected model
        // "ATA Samsung SSD 860" holds only if both parts are trimmed and joined by one space.
        sataSsd.deviceAttributes = {{"vendor", "ATA     \n"}, {"model", "Samsung SSD 860 \n"}};
        // The disk's serial number appears nowhere in its sysfs attributes here, so the expected
        // S3Z9NB0K can only come from this udev record, whose file name is b plus the disk's
        // major:minor.
        test::FakeDriveTree::write(tree.root() / "udev/b8:0", "S:disk/by-id/x\nE:ID_SERIAL_SHORT=S3Z9NB0K\n");
        sda = tree.addDisk(sataSsd);
        tree.addPartition(sda, "sda1", "8:1");
        tree.addPartition(sda, "sda2", "8:2");

        FakeDisk usbStick{"sdb", usbPath, "8:16", 60437492, 512, true, true, "scsi"};
        usbStick.deviceAttributes = {{"vendor", "SanDisk \n"}, {"model", "Ultra           \n"}};
        tree.addDisk(usbStick);

        // The case where sector size and size unit differ: the disk has 4096-byte sectors, yet its
        // size is still 2000409264 * 512 = 1024209543168 bytes. Multiplying by the sector size
        // would give eight times too much.
        FakeDisk nvme{
            "nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "259:0", 2000409264, 4096, false, false,
            "nvme"};
        nvme.deviceAttributes = {{"model", "WDC PC SN730 SDBQNTY-512G-1001          \n"},
                                 {"serial", "20302K802519        \n"}};
        tree.addDisk(nvme);
        FakeDisk nvmePath{
            "nvme0c0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/x", "259:9", 8, 512, false, false, "nvme"};
        // The hidden attribute marks a path that belongs to nvme0n1 rather than a drive of its
        // own. Listing it would add an entry and shift the numbers of sda and the disks after it.
        nvmePath.blockAttributes = {{"hidden", "1\n"}};
        tree.addDisk(nvmePath);

        // The vendor here is a bare hexadecimal id, and the expected model is empty, so the id
        // must not be passed off as a product name. The serial has no trailing newline, unlike the
        // others.
        tree.addDisk({"vda",
                      "pci0000:00/0000:00:02.0/virtio1",
                      "254:0",
                      536870912,
                      512,
                      false,
                      true,
                      "virtio",
                      {{"vendor", "0x1af4\n"}},
                      {{"serial", "1276631953216285"}}});

        FakeDisk card{"mmcblk0", "platform/mmc_host/mmc0/mmc0:aaaa", "179:0", 62333952, 512, false, false, "mmc"};
        // The type attribute, not the mmc name of the device, decides the bus: SD gives the
        // expected bus "SD". The model comes from name, since a card has no model attribute here.
        card.deviceAttributes = {{"type", "SD\n"}, {"name", "SL32G\n"}, {"serial", "0x1234abcd\n"}};
        tree.addDisk(card);
        // A boot area of the card above. It has a size and a block device of its own but is
        // expected to be absent from the list.
        tree.addDisk({"mmcblk0boot0", "platform/mmc_host/mmc0/mmc0:aaaa/boot", "179:8", 8192, 512});

        FakeDisk loop{"loop0", "virtual/block-loop0", "7:0", 2048, 512, false, false};
        // A loop device counts as a drive once it has a backing file. The test of the system disks
        // overwrites this same file to move the image to another disk.
        loop.blockAttributes = {{"loop/backing_file", "/srv/images/disk.img\n"}};
        tree.addDisk(loop);
        tree.addDisk({"loop1", "virtual/block-loop1", "7:1", 0, 512});  // no backing file

        FakeDisk dvd{"sr0", opticalPath, "11:0", 0, 2048, true, true, "scsi"};
        dvd.deviceAttributes = {{"vendor", "HL-DT-ST\n"}, {"model", "DVD+-RW GH24NSD1\n"}};
        tree.addDisk(dvd);
        // No vendor or model is given, so this drive shows the fallback name "Optical drive". Its
        // path has no host part either, and the expected bus is plain SCSI.
        tree.addDisk({"sr1", "pci0000:00/x/sr1", "11:1", 0, 2048, true, std::nullopt});
        tree.addDisk({"fd0", "platform/floppy.0", "2:0", 2880, 512, true, std::nullopt});
        // Same size and flags as fd0 but expected to be left out, so a floppy entry in sysfs is
        // not enough by itself to get a drive listed.
        tree.addDisk({"fd4", "platform/floppy.4", "2:4", 2880, 512, true, std::nullopt});
        tree.addDisk({"zram0", "virtual/zram0", "252:0", 0, 4096});
        // The mapped device is not a drive, but its link to sdb matters: a root mounted from 253:0
        // has to be traced through it to the USB disk.
        tree.addStackedDevice("dm-0", "253:0", {"sdb"});

        // By default the root lies on sda2 and /boot on sda1, so sda is the one system disk. The
        // proc line has an anonymous device number, which must not disturb the search.
        tree.setMounts(mountLine(20, "8:2", "/", "ext4", "/dev/sda2") + mountLine(21, "0:22", "/proc", "proc", "proc") +
                       mountLine(22, "8:1", "/boot", "vfat", "/dev/sda1"));
    }

    // Sets the roots alone and leaves the devices, deadline and grace period at their defaults.
    // Tests that need scripted devices or short waits fill in the settings themselves.
    std::vector<DriveInfo> enumerate() {
        DriveEnumerationSettings settings;
        settings.roots = tree.roots();
        return enumerateDrives(settings);
    }
};

// Gives up the order of the list for lookup by node name, such as "sda". If two drives shared a
// name the later one would replace the earlier, so this suits tests that check single drives, not
// the length or order of the result.
std::map<std::string, DriveInfo> byName(const std::vector<DriveInfo>& drives) {
    std::map<std::string, DriveInfo> map;
    for (const auto& d : drives) map[d.devicePath.filename().string()] = d;
    return map;
}

// Compares the whole result with one table, so order, numbering and omissions are checked
// together. Disks come first by name, with the loop device after them although "loop0" sorts
// before "mmcblk0". Optical drives count from 1000000 and floppy drives from 2000000. The hidden
// NVMe path, the card's boot area, loop1, fd4, zram0 and dm-0 must not show up.
TEST(EnumerateDrives, NumbersDescribesAndOrdersEveryKindOfDrive) {
    Machine m;
    const auto drives = m.enumerate();
    const auto dev = m.tree.roots().dev;

    struct Expected {
        std::int32_t number;
        const char* name;
        const char* model;
        const char* serial;
        const char* bus;
        std::uint64_t size;
        std::uint32_t sectorSize;
        bool removable;
        MediaKind media;
    } expected[] = {
        {0, "mmcblk0", "SL32G", "0x1234abcd", "SD", 62333952ull * 512, 512, false, MediaKind::solidState},
        {1, "nvme0n1", "WDC PC SN730 SDBQNTY-512G-1001", "20302K802519", "NVMe", 2000409264ull * 512, 4096, false,
         MediaKind::solidState},
        {2, "sda", "ATA Samsung SSD 860", "S3Z9NB0K", "SATA", 1000215216ull * 512, 512, false, MediaKind::solidState},
        {3, "sdb", "SanDisk Ultra", "", "USB", 60437492ull * 512, 512, true, MediaKind::rotational},
        {4, "vda", "", "1276631953216285", "Virtual", 536870912ull * 512, 512, false, MediaKind::rotational},
        {5, "loop0", "", "", "FileBackedVirtual", 2048ull * 512, 512, false, MediaKind::solidState},
        {1000000, "sr0", "HL-DT-ST DVD+-RW GH24NSD1", "", "SATA", 0, 2048, true, MediaKind::optical},
        {1000001, "sr1", "Optical drive", "", "SCSI", 0, 2048, true, MediaKind::optical},
        {2000000, "fd0", "Floppy drive", "", "", 2880ull * 512, 512, true, MediaKind::floppy},
    };
    // Has to be a fatal check: the loop below runs to drives.size() and would read past the end of
    // the table if there were more drives than rows.
    ASSERT_EQ(drives.size(), std::size(expected));
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const auto& d = drives[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(d.number, e.number);
        EXPECT_EQ(d.devicePath, dev / e.name);
        EXPECT_EQ(d.model, e.model);
        EXPECT_EQ(d.serial, e.serial);
        EXPECT_EQ(d.bus, e.bus);
        EXPECT_EQ(d.size, e.size);
        EXPECT_EQ(d.sectorSize, e.sectorSize);
        EXPECT_EQ(d.removable, e.removable);
        EXPECT_EQ(d.mediaKind, e.media);
        EXPECT_FALSE(d.unresponsive);
        EXPECT_FALSE(d.systemUnknown);
        // The root is on 8:2, a partition of sda, so the flag must rise from the partition to the
        // whole disk and stay off for the rest.
        EXPECT_EQ(d.isSystem, std::string(e.name) == "sda");
        EXPECT_TRUE(d.containerFormat.empty());
    }
}

// One mountinfo line with the filesystem's own options (an overlay's layers).
std::string mountLineWithOptions(int id, const std::string& majorMinor, const std::string& mountPoint,
                                 const std::string& fsType, const std::string& source, const std::string& options) {
    // In a mountinfo line the filesystem type, the source and the filesystem's own options follow
    // the lone dash. An overlay's lowerdir and upperdir belong there, not among the per-mount
    // options before it. The parent id is fixed at 1, so the order of the lines tells which mount
    // came last.
    return std::to_string(id) + " 1 " + majorMinor + " / " + mountPoint + " rw,relatime shared:1 - " + fsType + " " +
           source + " " + options + "\n";
}

TEST(EnumerateDrives, FindsTheSystemDisksThroughPartitionsStackedDevicesOverlaysAndPools) {
    // A chain of three steps: the overlay's lower layer is a squashfs on loop0, the file behind
    // loop0 lies under /run/live/medium, and that is mounted from 8:16, which is sdb. Both loop0
    // and sdb are therefore expected as system disks, while the tmpfs holding the upper layer adds
    // none.
    const std::string liveMedium =
        mountLine(2, "8:16", "/run/live/medium", "iso9660", "/dev/sdb") +
        mountLine(3, "7:0", "/run/live/rootfs/filesystem.squashfs", "squashfs", "/dev/loop0") +
        mountLine(4, "0:31", "/run/live/overlay", "tmpfs", "tmpfs");
    const std::string liveLayers =
        "rw,lowerdir=/run/live/rootfs/filesystem.squashfs/,upperdir=/run/live/overlay/rw,workdir=/run/live/overlay/"
        "work";
    // Each case ends in one of three ways. A filled system list names exactly the drives to flag.
    // An empty list with elsewhere set means the root was understood but lies on none of the
    // drives, as with "nfs4 srv:/export/root". An empty list with a null elsewhere means the
    // search failed, and then every drive must be flagged.
    struct Case {
        const char* name;
        std::string mounts;
        std::vector<std::string> system;  // the flagged drives
        const char* elsewhere;            // no drive flagged: what the notes name; null with no system: unknown
        const char* loopFile = "/srv/images/disk.img";
    } cases[] = {
        {"ext4 root on a partition", mountLine(1, "8:2", "/", "ext4", "/dev/sda2"), {"sda"}, nullptr},
        {"root on device-mapper over a USB disk, /boot on NVMe",
         mountLine(1, "253:0", "/", "ext4", "/dev/mapper/root") +
             mountLine(2, "259:0", "/boot", "ext4", "/dev/nvme0n1"),
         {"nvme0n1", "sdb"},
         nullptr},
        {"btrfs reports an anonymous device; the source names it",
         mountLine(1, "0:31", "/", "btrfs", "/dev/sda2"),
         {"sda"},
         nullptr},
        {"the last mount over / counts",
         mountLine(1, "8:2", "/", "ext4", "/dev/sda2") + mountLine(2, "254:0", "/", "ext4", "/dev/vda"),
         {"vda"},
         nullptr},
        {"live system: overlay over a squashfs on a loop device whose file is on the boot medium",
         liveMedium + mountLineWithOptions(9, "0:40", "/", "overlay", "overlay", liveLayers),
         {"loop0", "sdb"},
         nullptr,
         "/run/live/medium/live/filesystem.squashfs"},
        {"overlay over a partition, its upper layer on tmpfs",
         mountLine(2, "8:2", "/media/ro", "ext4", "/dev/sda2") + mountLine(3, "0:31", "/run/up", "tmpfs", "tmpfs") +
             mountLineWithOptions(9, "0:40", "/", "overlay", "overlay",
                                  "rw,lowerdir=/media/ro,upperdir=/run/up/rw,workdir=/run/up/work"),
         {"sda"},
         nullptr},
        {"overlay with data-only and escaped lower layers over a loop and a partition",
         mountLine(2, "7:0", "/l/a:b", "squashfs", "/dev/loop0") + mountLine(3, "8:2", "/l/data", "ext4", "/dev/sda2") +
             mountLineWithOptions(9, "0:40", "/", "overlay", "overlay", "ro,lowerdir=/l/a\\:b::/l/data"),
         {"loop0", "sda"},
         nullptr},
        {"overlay over tmpfs only",
         mountLine(2, "0:31", "/run/rootfs", "tmpfs", "tmpfs") +
             mountLineWithOptions(9, "0:40", "/", "overlay", "overlay",
                                  "rw,lowerdir=/run/rootfs/lower,upperdir=/run/rootfs/upper,workdir=/run/rootfs/work"),
         {},
         "tmpfs tmpfs"},
        {"overlay whose layers were named in another mount namespace",
         mountLineWithOptions(1, "0:40", "/", "overlay", "overlay",
                              "rw,lowerdir=/var/lib/containers/l/A,upperdir=/var/lib/containers/u"),
         {},
         "/var/lib/containers/l/A, /var/lib/containers/u"},
        {"overlay whose layers are not shown", mountLine(1, "0:40", "/", "overlay", "overlay"), {}, "overlay overlay"},
        {"NFS root", mountLine(1, "0:50", "/", "nfs4", "srv:/export/root"), {}, "nfs4 srv:/export/root"},
        {"NFS root with /boot on a partition",
         mountLine(1, "0:50", "/", "nfs4", "srv:/export/root") + mountLine(2, "8:1", "/boot", "vfat", "/dev/sda1"),
         {"sda"},
         nullptr},
        {"ZFS root on a pool whose member udev names",
         mountLine(1, "0:60", "/", "zfs", "rpool/ROOT/debian"),
         {"sda"},
         nullptr},
        {"ZFS root on a pool with no member found", mountLine(1, "0:60", "/", "zfs", "tank/ROOT"), {}, "zfs tank/ROOT"},
        {"an NFS /usr beside a traced root",
         mountLine(1, "8:2", "/", "ext4", "/dev/sda2") + mountLine(2, "0:50", "/usr", "nfs", "srv:/usr"),
         {"sda"},
         nullptr},
        {"a root on a loop device whose file lies on that root",
         mountLine(1, "7:0", "/", "ext4", "/dev/loop0"),
         {"loop0"},
         nullptr},
        {"a block device sysfs does not show", mountLine(1, "8:99", "/", "ext4", "/dev/sdz9"), {}, nullptr},
        {"no root mount", mountLine(1, "8:2", "/data", "ext4", "/dev/sda2"), {}, nullptr},
        {"unreadable table", "", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case keeps the mounts, the udev record and the backing file of one
        // case out of the next.
        Machine m;
        m.tree.setMounts(c.mounts);
        // Makes sda2 a member of the ZFS pool rpool in all cases. A root on "rpool/ROOT/debian" is
        // thus traced to sda by the part before the first slash, while "tank/ROOT" finds no member
        // and is reported as lying elsewhere.
        FakeDriveTree::write(m.tree.root() / "udev/b8:2", "E:ID_FS_TYPE=zfs_member\nE:ID_FS_LABEL=rpool\n");
        // Most cases keep the image under /srv, which lies on the root itself. With the root on
        // loop0 the search comes back to loop0, and it has to end there instead of going round.
        FakeDriveTree::write(m.tree.root() / "sys/devices/virtual/block-loop0/block/loop0/loop/backing_file",
                             std::string(c.loopFile) + "\n");
        for (const auto& d : m.enumerate()) {
            const auto name = d.devicePath.filename().string();
            // An unknown system disk is treated as if each drive could be it, so both flags have
            // to be set on each one, whatever its name.
            if (c.system.empty() && c.elsewhere == nullptr) {
                EXPECT_TRUE(d.isSystem && d.systemUnknown) << name;
                continue;
            }
            EXPECT_FALSE(d.systemUnknown) << name;
            // Checks both directions: a listed drive must be flagged, and a drive not in the list
            // must not be. In the btrfs case that means sda is true and the other eight are false.
            EXPECT_EQ(d.isSystem, std::count(c.system.begin(), c.system.end(), name) == 1) << name;
            EXPECT_EQ(d.systemElsewhere, c.elsewhere ? c.elsewhere : "") << name;
        }
    }
}

// Builds the names sda to sdz, then sdaa onwards. Sorted as plain text, sdaa would come before
// sdb, so the expected order holds only if shorter names go first.
TEST(EnumerateDrives, CountsDiskLettersAsTheKernelDoesAndStopsAt64Disks) {
    FakeDriveTree tree;
    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i) {
        std::string name = "sd";
        // Turns the index into letters with no zero digit: 25 gives sdz, 26 gives 'a' + 1 - 1 and
        // so sdaa, and 69 gives sdbr.
        if (i >= 26) name += static_cast<char>('a' + i / 26 - 1);
        name += static_cast<char>('a' + i % 26);
        names.push_back(name);
        // Disk minors are 16 apart, which leaves room for the partitions of each disk, so sdb is
        // 8:16 as in Machine.
        tree.addDisk({name, "virtual/" + name, "8:" + std::to_string(i * 16), 8, 512});
    }
    DriveEnumerationSettings settings;
    settings.roots = tree.roots();
    const auto drives = enumerateDrives(settings);
    // The last disk kept is index 63, sdbl. The six from sdbm to sdbr are dropped without an
    // error.
    ASSERT_EQ(drives.size(), 64u);
    for (std::size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(drives[i].number, static_cast<std::int32_t>(i));
        EXPECT_EQ(drives[i].devicePath.filename(), names[i]);  // sdz is 25, sdaa 26
    }
}

// Separates the errors that remove a drive from those that do not. ENXIO and a missing node mean
// there is no device, so the entry goes. EACCES and ENOMEDIUM leave a drive that exists but cannot
// be read now, and it stays with what sysfs says.
TEST(EnumerateDrives, DeviceAnswersWinOverSysfsAndMissingDevicesAreLeftOut) {
    Machine m;
    auto devices = std::make_shared<test::ScriptedDevices>();
    const auto dev = m.tree.roots().dev;
    devices->addDevice(dev / "sda", std::string(3 * 4096, '\0'), 4096);  // the ioctls report 12 KiB, 4 KiB sectors
    devices->failOpen(dev / "sdb", EACCES);                              // no rights: sysfs stands in
    devices->failOpen(dev / "nvme0n1", ENXIO);                           // gone since it was listed
    devices->failOpen(dev / "sr0", ENOMEDIUM);
    std::filesystem::remove(dev / "vda");  // no device node
    DriveEnumerationSettings settings;
    settings.roots = m.tree.roots();
    settings.devices = devices;
    const auto drives = byName(enumerateDrives(settings));
    EXPECT_EQ(drives.count("nvme0n1"), 0u);
    EXPECT_EQ(drives.count("vda"), 0u);
    EXPECT_EQ(drives.at("sda").size, 3u * 4096);
    EXPECT_EQ(drives.at("sda").sectorSize, 4096u);
    EXPECT_EQ(drives.at("sdb").size, 60437492ull * 512);
    EXPECT_EQ(drives.at("sr0").model, "HL-DT-ST DVD+-RW GH24NSD1");
    // The NVMe disk that held number 1 is gone from the result, yet sda keeps 2. Closing the gap
    // would make the same number mean another disk from one run to the next.
    EXPECT_EQ(drives.at("sda").number, 2);  // numbers are settled before probing
}

TEST(EnumerateDrives, AProbeThatNeverAnswersIsListedAsNotRespondingWithoutWaitingForIt) {
    Machine m;
    auto devices = std::make_shared<test::ScriptedDevices>();
    const auto dev = m.tree.roots().dev;
    // Names the other eight listed drives, so that the NVMe disk alone fails to answer.
    for (const char* name : {"mmcblk0", "sda", "sdb", "vda", "loop0", "sr0", "sr1", "fd0"}) {
        devices->addDevice(dev / name, std::string(4096, '\0'));
    }
    devices->hangOpen(dev / "nvme0n1");
    DriveEnumerationSettings settings;
    settings.roots = m.tree.roots();
    settings.devices = devices;
    settings.deadline = std::chrono::milliseconds(200);
    settings.grace = std::chrono::milliseconds(20);
    const auto drives = enumerateDrives(settings);
    // The enumeration returned while the probe is still blocked in its open.
    EXPECT_TRUE(devices->openIsBlocked());
    // Lets the blocked open return. It comes after the check that the open is still blocked, and
    // before the fatal check below, which could end the test early and leave the probe stuck.
    devices->release();

    ASSERT_EQ(drives.size(), 9u);
    // Index 1 is valid because the size was just asserted, and it is the NVMe disk because a
    // silent drive keeps its place in the order.
    const DriveInfo& hung = drives[1];
    EXPECT_EQ(hung.number, 1);
    EXPECT_EQ(hung.devicePath, dev / "nvme0n1");
    EXPECT_TRUE(hung.unresponsive);
    EXPECT_EQ(hung.model, "(device not responding)");
    EXPECT_EQ(hung.size, 0u);
    EXPECT_EQ(hung.sectorSize, 512u);
    EXPECT_TRUE(hung.bus.empty());
    EXPECT_TRUE(hung.serial.empty());
    EXPECT_TRUE(hung.isSystem == false && hung.systemUnknown == false);
    for (const auto& d : drives) {
        if (d.number != 1) {
            EXPECT_FALSE(d.unresponsive) << d.devicePath;
        }
    }
}

TEST(EnumerateDrives, AProbeWokenInTheGracePeriodKeepsWhatItLearnedButIsUnresponsive) {
    Machine m;
    // The model attribute of the SATA disk hangs (a pipe nobody writes); the interrupt after the
    // deadline breaks the read and the probe finishes with everything else.
    test::FakeDriveTree::makeHangingFile(m.tree.root() / "sys/devices" / sataPath / "model");
    DriveEnumerationSettings settings;
    settings.roots = m.tree.roots();
    settings.deadline = std::chrono::milliseconds(200);
    // Much longer than the 20 ms of the test above, because here the interrupted probe must have
    // time to finish and hand in its result.
    settings.grace = std::chrono::milliseconds(500);
    const auto drives = byName(enumerateDrives(settings));
    const auto& sda = drives.at("sda");
    EXPECT_TRUE(sda.unresponsive);
    EXPECT_EQ(sda.model, "ATA");  // the vendor alone: the product never arrived
    EXPECT_EQ(sda.size, 1000215216ull * 512);
    EXPECT_EQ(sda.bus, "SATA");
    EXPECT_TRUE(sda.isSystem);
    // One slow disk must not mark the others, which were probed within the deadline.
    EXPECT_FALSE(drives.at("sdb").unresponsive);
}

// Here the drives answer and the mount table hangs. Since the system disk cannot be told, each
// drive is flagged as a possible one, but none is called unresponsive.
TEST(EnumerateDrives, ASystemDiskProbeThatNeverAnswersFlagsEveryDrive) {
    Machine m;
    test::FakeDriveTree::makeHangingFile(m.tree.roots().mountInfo);
    DriveEnumerationSettings settings;
    settings.roots = m.tree.roots();
    settings.deadline = std::chrono::milliseconds(200);
    settings.grace = std::chrono::milliseconds(20);
    const auto drives = enumerateDrives(settings);
    // Without this check an empty list would pass, as the loop below would test nothing.
    ASSERT_FALSE(drives.empty());
    for (const auto& d : drives) {
        EXPECT_TRUE(d.isSystem);
        EXPECT_TRUE(d.systemUnknown);
        EXPECT_FALSE(d.unresponsive);
    }
}

TEST(EnumerateDrives, AnEmptyMachineListsNothing) {
    FakeDriveTree tree;
    DriveEnumerationSettings settings;
    settings.roots = tree.roots();
    EXPECT_TRUE(enumerateDrives(settings).empty());
    // A sysfs root that does not exist gives an empty list, just like an empty one, and does not
    // throw.
    settings.roots.sys = tree.root() / "missing";
    EXPECT_TRUE(enumerateDrives(settings).empty());
}

// Optical and floppy numbers are turned into names by arithmetic: sr5 and fd3 are returned though
// Machine has neither. Disk numbers depend on the drives present, so 2 is sda and 5 is loop0, the
// last one. Numbers without a drive, such as 6 or -1, give an empty path.
TEST(DriveDevicePath, MapsNumbersToDeviceNodes) {
    Machine m;
    const auto roots = m.tree.roots();
    EXPECT_EQ(driveDevicePath(1000000 + 5, roots), roots.dev / "sr5");
    EXPECT_EQ(driveDevicePath(2000000 + 3, roots), roots.dev / "fd3");
    EXPECT_EQ(driveDevicePath(2, roots), roots.dev / "sda");
    EXPECT_EQ(driveDevicePath(5, roots), roots.dev / "loop0");
    EXPECT_TRUE(driveDevicePath(6, roots).empty());
    EXPECT_TRUE(driveDevicePath(1000064, roots).empty());  // not an optical number: no such disk
    EXPECT_TRUE(driveDevicePath(-1, roots).empty());
}

TEST(BusTypeName, NamesTheStorageBusTypes) {
    const char* names[] = {"Unknown",       "SCSI",  "ATAPI", "ATA",  "1394", "SSA", "Fibre",   "USB",
                           "RAID",          "iSCSI", "SAS",   "SATA", "SD",   "MMC", "Virtual", "FileBackedVirtual",
                           "StorageSpaces", "NVMe"};
    // The position in the table is the numeric bus type: 7 is USB, 11 is SATA and 17, the last, is
    // NVMe. Inserting a name in the middle would shift the ones after it.
    for (std::uint32_t i = 0; i < std::size(names); ++i) EXPECT_EQ(busTypeName(i), names[i]);
    EXPECT_EQ(busTypeName(18), "Unknown");
    EXPECT_EQ(busTypeName(0xFFFFFFFF), "Unknown");
}

}  // namespace
}  // namespace ovl::sources
