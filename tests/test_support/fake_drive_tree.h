// A made-up /sys, /dev, udev database and mount table in a temporary folder, laid out the way
// the kernel lays them out (device directories under sys/devices, links from sys/block,
// sys/class/block and sys/dev/block), for drive enumeration tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/drive_facts.h"
#include "test_support/temp_dir.h"

namespace ovl::test {

// Turns short descriptions of disks into real directories, text files and symbolic links that
// enumeration code can read with ordinary file calls. A disk is described by value and handed to
// addDisk, which builds its device directory first and the links to it afterwards. The block
// directory it returns is what addPartition takes, so a disk comes before its partitions. Stacked
// devices are built through addDisk too. The mount table is a separate text that does not follow
// from the disks, and roots() tells the code under test where everything lies.
struct FakeDisk {
    FakeDisk() = default;
    FakeDisk(std::string name_, std::string devicePath_, std::string majorMinor_, std::uint64_t sectors_ = 2048,
             std::uint32_t logicalBlockSize_ = 512, bool removable_ = false, std::optional<bool> rotational_ = {},
             std::string subsystem_ = {}, std::map<std::string, std::string> deviceAttributes_ = {},
             std::map<std::string, std::string> blockAttributes_ = {})
        : name(std::move(name_)),
          devicePath(std::move(devicePath_)),
          majorMinor(std::move(majorMinor_)),
          sectors(sectors_),
          logicalBlockSize(logicalBlockSize_),
          removable(removable_),
          rotational(rotational_),
          subsystem(std::move(subsystem_)),
          deviceAttributes(std::move(deviceAttributes_)),
          blockAttributes(std::move(blockAttributes_)) {}

    std::string name;              // "sda"
    std::string devicePath;        // under sys/devices, e.g. "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0"
    std::string majorMinor;        // "8:0"
    std::uint64_t sectors = 2048;  // the "size" attribute, in 512-byte units
    // Does not scale `sectors`: 2048 sectors stay 1 MiB even with 4096-byte blocks.
    std::uint32_t logicalBlockSize = 512;
    bool removable = false;
    // Left unset, no queue/rotational file is written at all, which is a different case from a
    // file holding 0.
    std::optional<bool> rotational;
    std::string subsystem;                                // "scsi", "nvme", "virtio", "mmc" ... (device/subsystem link)
    std::map<std::string, std::string> deviceAttributes;  // device/<key>
    std::map<std::string, std::string> blockAttributes;   // <block>/<key>, e.g. "serial", "hidden"
    // Not a constructor parameter: a test that wants a disk in sys but no entry in dev clears it
    // afterwards.
    bool deviceNode = true;
};

class FakeDriveTree {
public:
    FakeDriveTree() {
        for (const char* dir : {"sys/block", "sys/class/block", "sys/dev/block", "sys/bus", "dev", "udev"}) {
            std::filesystem::create_directories(dir_.path() / dir);
        }
        setMounts("");
    }

    platform::DriveRoots roots() const {
        platform::DriveRoots r;
        r.sys = dir_.path() / "sys";
        r.dev = dir_.path() / "dev";
        r.udevData = dir_.path() / "udev";
        r.mountInfo = dir_.path() / "mountinfo";
        return r;
    }

    std::filesystem::path root() const { return dir_.path(); }

    // Returns the block directory (the resolved one, under sys/devices).
    std::filesystem::path addDisk(const FakeDisk& disk) {
        const auto sys = dir_.path() / "sys";
        // Without a device path the disk goes under virtual: "dm-0" ends up in
        // sys/devices/virtual/dm-0/block/dm-0.
        const auto device = sys / "devices" / (disk.devicePath.empty() ? "virtual/" + disk.name : disk.devicePath);
        const auto block = device / "block" / disk.name;
        std::filesystem::create_directories(block / "queue");
        write(block / "size", std::to_string(disk.sectors) + "\n");
        write(block / "dev", disk.majorMinor + "\n");
        write(block / "removable", disk.removable ? "1\n" : "0\n");
        write(block / "queue" / "logical_block_size", std::to_string(disk.logicalBlockSize) + "\n");
        if (disk.rotational) write(block / "queue" / "rotational", *disk.rotational ? "1\n" : "0\n");
        // Values are written as given, with no newline added. Since this follows the standard
        // files, a key such as "size" replaces what was written above.
        for (const auto& [key, value] : disk.blockAttributes) write(block / key, value);
        std::filesystem::create_symlink(device, block / "device");
        for (const auto& [key, value] : disk.deviceAttributes) write(device / key, value);
        if (!disk.subsystem.empty()) {
            std::filesystem::create_directories(sys / "bus" / disk.subsystem);
            // Two disks may share a device path. The second finds the link in place, and creating
            // it again would throw, so the first subsystem stays.
            if (!std::filesystem::is_symlink(device / "subsystem")) {
                std::filesystem::create_symlink(sys / "bus" / disk.subsystem, device / "subsystem");
            }
        }
        link(block, sys / "block" / disk.name);
        link(block, sys / "class" / "block" / disk.name);
        // An empty number has no link name of its own: the path would be the sys/dev/block folder
        // itself.
        if (!disk.majorMinor.empty()) link(block, sys / "dev" / "block" / disk.majorMinor);
        // The node is an empty regular file, so only its presence and name can be tested, not its
        // type.
        if (disk.deviceNode) write(dir_.path() / "dev" / disk.name, "");
        return block;
    }

    // A partition directory inside a disk's block directory.
    void addPartition(const std::filesystem::path& diskBlock, const std::string& name, const std::string& majorMinor) {
        const auto sys = dir_.path() / "sys";
        const auto part = diskBlock / name;
        std::filesystem::create_directories(part);
        // Every partition starts out as number 1; a caller that needs another number writes this
        // file again afterwards.
        write(part / "partition", "1\n");
        write(part / "dev", majorMinor + "\n");
        link(part, sys / "class" / "block" / name);
        link(part, sys / "dev" / "block" / majorMinor);
        write(dir_.path() / "dev" / name, "");
    }

    // A device-mapper or md device over the given members.
    void addStackedDevice(const std::string& name, const std::string& majorMinor,
                          const std::vector<std::string>& members) {
        FakeDisk disk;
        disk.name = name;
        disk.majorMinor = majorMinor;
        const auto block = addDisk(disk);
        std::filesystem::create_directories(block / "slaves");
        for (const auto& member : members) {
            // A symbolic link may point at nothing yet, so members can be added after the stacked
            // device. Only the slaves side is made here; a holders entry in the member is left to
            // the caller.
            link(dir_.path() / "sys" / "class" / "block" / member, block / "slaves" / member);
        }
    }

    // Replaces the whole table rather than adding to it, so several mounts have to be passed as
    // one text.
    void setMounts(const std::string& text) { write(dir_.path() / "mountinfo", text); }

    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the caller goes on to read it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // Replaces a file with a named pipe that nobody writes: opening it blocks.
    static void makeHangingFile(const std::filesystem::path& path) {
        // mkfifo does not replace an existing entry, so the old file has to go first.
        std::filesystem::remove(path);
        ::mkfifo(path.c_str(), 0600);
    }

private:
    static void link(const std::filesystem::path& target, const std::filesystem::path& at) {
        std::filesystem::create_directories(at.parent_path());
        // Throws when the name is already taken, so a second disk or partition of the same name in
        // one tree is an error.
        std::filesystem::create_symlink(target, at);
    }

    TempDir dir_;
};

// One mountinfo line for a mount point on a device.
inline std::string mountLine(int id, const std::string& majorMinor, const std::string& mountPoint,
                             const std::string& fsType, const std::string& source) {
    // With 20, "8:1", "/", "ext4" and "/dev/sda1" this gives "20 1 8:1 / / rw,relatime shared:1 -
    // ext4 /dev/sda1 rw".
    return std::to_string(id) + " 1 " + majorMinor + " / " + mountPoint + " rw,relatime shared:1 - " + fsType + " " +
           source + " rw\n";
}

}  // namespace ovl::test
