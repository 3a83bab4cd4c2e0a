// The doctor command: a preflight that says, without changing anything, whether this machine,
// the planned destination and the chosen drive are ready for a long capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/options.h"
#include "integrity/recovery_engine.h"
#include "sources/destination_checks.h"
#include "sources/drive_info.h"

namespace ovl::commands {

struct DoctorOptions {
    std::optional<std::int32_t> drive;
    std::optional<std::filesystem::path> out;
    std::uint64_t chunkSizeBytes = 4ull << 30;
    std::int32_t par2Redundancy = 100;
};

// Throws ToolError with the option's message, "unknown argument: " + word, or "invalid physical
// drive number" for a negative drive number.
DoctorOptions parseDoctorOptions(const Args& args);

// What the checks ask of the machine; tests replace them.
struct DoctorServices {
    std::function<bool()> isElevated;
    std::function<integrity::RecoveryEngineInfo()> describeRecoveryEngine;
    std::function<std::vector<sources::DriveInfo>()> enumerateDrives;
    std::function<std::filesystem::path()> temporaryDirectory;
    std::function<sources::DestinationFacts(const std::filesystem::path&, std::int32_t, std::uint64_t, std::int32_t,
                                            std::uint64_t)>
        destinationFacts;
};

DoctorServices systemDoctorServices();

// "<every command that needs root> require administrator privileges", each with the runs of it
// that do not need root: "archive (except --from-image)".
std::string adminRequirementNote();

// Reports the free space at `path`; false only when it cannot be determined.
bool checkFreeSpace(const std::string& label, const std::filesystem::path& path, std::uint64_t threshold);

// Reports the destination's facts and findings; false when a finding blocks.
bool checkDestination(const DoctorServices& services, const std::filesystem::path& out, std::int32_t driveNumber,
                      const std::vector<sources::DriveInfo>& drives, std::uint64_t chunkSize, std::int32_t redundancy);

// 0 when ready, 2 when not.
int runDoctor(const Args& args, const DoctorServices& services);
int cmdDoctor(const Args& args);

// The option words doctor accepts, read from the table its parser uses.
std::vector<std::string_view> doctorOptionWords();

}  // namespace ovl::commands
