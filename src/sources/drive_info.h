// The description of one capture source: a drive found by enumeration or an image file chosen
// with --from-image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sources/block_source.h"

namespace ovl::sources {

class ImageFile;

enum class MediaKind : std::int32_t {
    unknown = 0,
    rotational = 1,
    solidState = 2,
    optical = 3,
    floppy = 4,
};

// "unknown", "rotational", "solid-state", "optical", "floppy"; any other value gives "unknown".
const char* mediaKindName(MediaKind kind);
// The exact, case-sensitive word; anything else (including "unknown") gives MediaKind::unknown.
MediaKind parseMediaKind(std::string_view word);

// Flash media: solid-state, or the bus is exactly "NVMe", "SD" or "MMC".
bool isFlashMedia(std::int32_t mediaKind, std::string_view bus);

// Drive numbers: disk N is N, optical drive N is 1000000 + N, floppy drive N is 2000000 + N;
// an image file is -1.
constexpr std::int32_t opticalDriveBase = 1000000;
constexpr std::int32_t floppyDriveBase = 2000000;
constexpr std::int32_t maxDrivesPerKind = 64;

// A number enumeration can give: 0-63, 1000000 + N or 2000000 + N with N below 64.
bool isListableDriveNumber(std::int32_t number);

struct DriveInfo {
    std::int32_t number = -1;
    std::filesystem::path devicePath;  // /dev/sda, or the image file's absolute path
    std::string model;
    std::string serial;
    std::string containerFormat;  // empty for a drive; "raw", "vhd-fixed", ... for an image file
    std::vector<BadRegion> knownBadRegions;
    std::string bus;  // bus-type name, or "ImageFile"
    std::uint64_t size = 0;
    std::uint32_t sectorSize = 512;
    bool removable = false;
    MediaKind mediaKind = MediaKind::unknown;
    bool isSystem = false;       // holds the running system; set on every drive when unknown
    bool unresponsive = false;   // its probe missed the enumeration deadline
    bool systemUnknown = false;  // the system disk could not be determined
    // When the running system was traced and is on no drive: what it runs from ("tmpfs tmpfs",
    // "nfs4 srv:/root"), so that no drive is flagged yet the user is told why.
    std::string systemElsewhere;
    // An image file's one open descriptor, shared by every copy of the record and every reader.
    std::shared_ptr<ImageFile> imageFile;

    bool isFlash() const;
};

// How messages name a drive: "PhysicalDrive" + its number, the name the drive list uses, then
// the device it stands for on this system ("PhysicalDrive2 at /dev/sdc").
std::string driveName(const DriveInfo& drive);

}  // namespace ovl::sources
