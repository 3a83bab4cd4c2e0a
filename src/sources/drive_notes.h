// The fixed notes shown for a drive before it is captured: what its kind of medium preserves,
// whether its description can be trusted, and the cautions for system, removable, virtual and
// flash drives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sources/drive_info.h"

namespace ovl::sources {

// The notes in display order (list-drives, doctor, the archive command's log).
std::vector<std::string> driveWarnings(const DriveInfo& drive);

// What a capture of an optical, floppy or other removable medium preserves; empty otherwise.
std::string mediaCaptureNote(const DriveInfo& drive);

// The data-retention advice for flash media, with the drive's reported endurance use when known;
// empty when isFlash is false.
std::string flashRetentionNote(bool isFlash, std::optional<std::uint32_t> enduranceUsedPercent);

}  // namespace ovl::sources
