// "drive-health.toml": the drive-health evidence of an archive (or of the drive-health
// command's --out folder) as a small TOML file, with its writer and its strict reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sources/drive_health_evidence.h"

namespace ovl::sources {

constexpr const char* driveHealthFileName = "drive-health.toml";

// Writes "drive-health.toml" into `directory` (created when missing) through the atomic
// writer, with the assessment recomputed from the snapshots being written. Throws ToolError;
// an existing file stays as it was on failure.
void writeDriveHealthFile(const std::filesystem::path& directory, const DriveHealthEvidence& evidence);

// Reads "drive-health.toml" from `directory`; ToolError on any problem.
DriveHealthEvidence readDriveHealthFile(const std::filesystem::path& directory);

// The file's text for the evidence exactly as given (its assessment is not recomputed).
std::string formatDriveHealthToml(const DriveHealthEvidence& evidence);
// The evidence stored in the file's text; ToolError at the first problem.
DriveHealthEvidence parseDriveHealthToml(std::string_view text);

// The value forms of the reader; each trims white space first.
std::string parseTomlQuotedString(std::string_view value);
bool parseTomlBool(std::string_view value);
std::uint64_t parseTomlUnsigned(std::string_view value);
// A quoted string of exactly 2 * byteCount hexadecimal digits (either case).
std::vector<std::uint8_t> parseHexField(std::string_view value, std::size_t byteCount);

}  // namespace ovl::sources
