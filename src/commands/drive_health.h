// The drive-health command: one drive's health on demand, outside any capture. Prints the two
// query outcomes and the assessment, and with --out leaves the evidence as "drive-health.toml".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/options.h"
#include "sources/drive_health_evidence.h"
#include "sources/drive_info.h"

namespace ovl::commands {

struct DriveHealthOptions {
    std::int32_t drive = -1;
    std::optional<std::filesystem::path> outDirectory;
};

// --drive N and --out <dir>, in any order; ToolError "unknown argument: ", "missing value for ",
// "invalid integer for ", or "drive-health requires --drive N" without a drive of 0 or more.
DriveHealthOptions parseDriveHealthOptions(const Args& args);

// What the command asks of the system; tests replace them.
struct DriveHealthServices {
    // Whether the number names a device of this machine (optical and floppy numbers always do:
    // they are answered without one).
    std::function<bool(std::int32_t driveNumber)> driveExists;
    std::function<std::vector<sources::DriveInfo>()> enumerateDrives;
    std::function<sources::HealthSnapshot(std::uint32_t driveNumber, std::int32_t timeoutMs)> queryDriveHealth;
};

// Builds the evidence of one snapshot of the drive (with the drive's media kind and bus when
// enumeration lists it), writes the file when asked and reports; returns 0. A number that no
// device has throws ToolError "drive N not found" before anything is queried or written, and so
// does an --out folder that holds an archive ("--out " + folder + " holds an archive, ...").
int runDriveHealth(const Args& args, const DriveHealthServices& services);

// The "result" event in porcelain mode, otherwise one line of key=value pairs. `output` is the
// written file, or empty.
void writeDriveHealthReport(std::int32_t drive, const sources::DriveHealthEvidence& evidence,
                            const std::filesystem::path& output);

int cmdDriveHealth(const Args& args);

// The option words drive-health accepts, read from the table its parser uses.
std::vector<std::string_view> driveHealthOptionWords();

}  // namespace ovl::commands
