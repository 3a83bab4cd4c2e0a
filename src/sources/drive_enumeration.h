// The list of drives a user can capture. Every candidate device is probed on its own thread
// against one deadline; probes that miss it are interrupted and given a short grace, and what
// still has not answered is listed as unresponsive instead of being waited for. The disks that
// hold the running system are found by one more thread under the same deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/block_device.h"
#include "platform/drive_facts.h"
#include "sources/drive_info.h"

namespace ovl::sources {

struct DriveEnumerationSettings {
    platform::DriveRoots roots;
    // Device opens and ioctls of the probes; null uses the system's, with roots.sys.
    std::shared_ptr<platform::BlockDeviceBackend> devices;
    std::chrono::milliseconds deadline{15000};
    std::chrono::milliseconds grace{500};
};

// Drives in ascending order of number. A missing or failing device is left out; it never fails
// the enumeration. Throws ToolError only when the system refuses to start a probe thread.
std::vector<DriveInfo> enumerateDrives();
std::vector<DriveInfo> enumerateDrives(const DriveEnumerationSettings& settings);

// The device node of a drive number: /dev/srN for 1000000 + N, /dev/fdN for 2000000 + N (N below
// 64), otherwise the disk listed with that number; empty when there is no such disk.
std::filesystem::path driveDevicePath(std::int32_t number, const platform::DriveRoots& roots = {});

// The number of the drive whose entry in /sys/block has this name ("sdb", "sr0"); empty when it
// is not a drive that can be captured.
std::optional<std::int32_t> driveNumberOfDisk(const std::string& name, const platform::DriveRoots& roots = {});

// "SCSI", "ATAPI", "ATA", "1394", "SSA", "Fibre", "USB", "RAID", "iSCSI", "SAS", "SATA", "SD",
// "MMC", "Virtual", "FileBackedVirtual", "StorageSpaces", "NVMe" for 1 to 17; "Unknown" otherwise.
std::string busTypeName(std::uint32_t busType);

}  // namespace ovl::sources
