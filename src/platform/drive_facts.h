// What the system tells about its drives: the candidate block devices in /sys/block, each
// one's description (sysfs attributes, udev's database, block-device ioctls) and the disks that
// hold the running system. Every location is taken from DriveRoots, so that tests can point
// them at a fake tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/block_device.h"
#include "platform/mount_info.h"

namespace ovl::platform {

struct DriveRoots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path udevData = "/run/udev/data";
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
};

// The storage bus types a drive can report (the codes of the storage device descriptor).
enum StorageBusType : std::uint32_t {
    busUnknown = 0,
    busScsi = 1,
    busAtapi = 2,
    busAta = 3,
    bus1394 = 4,
    busSsa = 5,
    busFibre = 6,
    busUsb = 7,
    busRaid = 8,
    busIscsi = 9,
    busSas = 10,
    busSata = 11,
    busSd = 12,
    busMmc = 13,
    busVirtual = 14,
    busFileBackedVirtual = 15,
    busStorageSpaces = 16,
    busNvme = 17,
};

enum class DriveFamily { disk, optical, floppy };

struct DriveCandidate {
    std::string name;  // entry of /sys/block: "sda", "nvme0n1", "sr0"
    DriveFamily family = DriveFamily::disk;
    std::uint32_t ordinal = 0;  // disks: place in the listing order; optical and floppy: N of srN, fdN
};

// Whole disks (sd, hd, vd, xvd, nvme namespaces, mmcblk, loop devices with a backing file) in
// natural name order by family, loop devices last, then srN and fdN. Partitions, hidden
// multipath paths, eMMC boot and RPMB areas, unbound loop devices and anything else are not
// candidates.
std::vector<DriveCandidate> listDriveCandidates(const DriveRoots& roots);

struct DriveFacts {
    bool present = false;  // the sysfs entry and the device node exist and the node is not gone
    std::string vendor;    // SCSI vendor; empty elsewhere
    std::string product;   // model or product name
    std::string serial;
    std::optional<std::uint32_t> busType;  // StorageBusType; empty when nothing is known
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> sectorSize;
    bool removable = false;
    std::optional<bool> rotational;
};

// Describes one candidate. The device node is opened for queries only; when it cannot be opened
// (no rights), the sysfs values stand in for the ioctls. May block on a hung device.
DriveFacts probeDriveFacts(const DriveRoots& roots, const std::string& name, BlockDeviceBackend& devices);

// Where the running system is stored.
struct SystemStorage {
    // The whole disks (loop devices included) that hold "/", "/boot" and "/usr".
    std::vector<std::string> disks;
    // What holds the parts of the system that are on no drive: "tmpfs tmpfs", "nfs4 srv:/root",
    // "zfs rpool/ROOT" when its pool's members cannot be found; one entry per mount.
    std::vector<std::string> elsewhere;
};

// Traces "/", "/boot" and "/usr" through the mount table at roots.mountInfo to the whole disks
// beneath them: through partitions, device-mapper and md members, the layers of an overlay, the
// file behind a loop device (the medium a live system booted from) and the members of a ZFS pool
// (udev's ID_FS_TYPE=zfs_member with the pool's label). Memory and network filesystems hold no
// drive. Empty when the table has no "/" or a mount backed by a block device cannot be traced.
std::optional<SystemStorage> findSystemStorage(const DriveRoots& roots);

// The sysfs directory of the block device behind a mount: by its device number, or for
// filesystems that report an anonymous device (btrfs), by the device node it was mounted from;
// empty when the mount is not backed by a block device that sysfs knows.
std::optional<std::filesystem::path> blockDirectoryOfMount(const DriveRoots& roots, const MountEntry& entry);

// Names of the whole disks beneath a block device: itself, the disk of a partition, or the
// members of a device-mapper or md device, followed down; empty when the chain breaks.
std::optional<std::vector<std::string>> wholeDisksUnder(const DriveRoots& roots,
                                                        const std::filesystem::path& blockDirectory);

}  // namespace ovl::platform
