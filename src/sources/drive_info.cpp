/*
 * Translates media kinds to words and back, classifies drives by medium and number, and builds the
 * name messages use. The functions keep no state, and DriveInfo::isFlash only forwards its own
 * fields to isFlashMedia.
 */
#include "sources/drive_info.h"

namespace ovl::sources {

const char* mediaKindName(MediaKind kind) {
    switch (kind) {
        case MediaKind::rotational:
            return "rotational";
        case MediaKind::solidState:
            return "solid-state";
        case MediaKind::optical:
            return "optical";
        case MediaKind::floppy:
            return "floppy";
        default:
            return "unknown";
    }
}

MediaKind parseMediaKind(std::string_view word) {
    if (word == "rotational") return MediaKind::rotational;
    if (word == "solid-state") return MediaKind::solidState;
    if (word == "optical") return MediaKind::optical;
    if (word == "floppy") return MediaKind::floppy;
    return MediaKind::unknown;
}

// The kind comes as a plain integer, so a value outside the enum simply fails to match and the bus
// name decides.
bool isFlashMedia(std::int32_t mediaKind, std::string_view bus) {
    return mediaKind == static_cast<std::int32_t>(MediaKind::solidState) || bus == "NVMe" || bus == "SD" ||
           bus == "MMC";
}

bool isListableDriveNumber(std::int32_t number) {
    // The upper bound is exclusive: base 1000000 accepts 1000000 to 1000063, and an image file's
    // -1 fits no range.
    const auto inKind = [number](std::int32_t base) { return number >= base && number < base + maxDrivesPerKind; };
    return inKind(0) || inKind(opticalDriveBase) || inKind(floppyDriveBase);
}

bool DriveInfo::isFlash() const { return isFlashMedia(static_cast<std::int32_t>(mediaKind), bus); }

std::string driveName(const DriveInfo& drive) {
    std::string name = "PhysicalDrive" + std::to_string(drive.number);
    if (!drive.devicePath.empty()) name += " at " + drive.devicePath.string();
    return name;
}

}  // namespace ovl::sources
