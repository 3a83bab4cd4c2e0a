// The inspect command: a read-only report of what a drive holds, printed and written to a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

struct InspectOptions {
    std::int32_t drive = -1;
    std::optional<std::filesystem::path> out;
    std::int32_t spotCheck = 0;
    bool tail = false;
};

// Throws ToolError "inspect requires --drive N", "unknown argument: " + word, "missing value
// for --out" or the integer parsers' messages. A number no drive has is found absent later, by
// the enumeration ("drive N not found").
InspectOptions parseInspectOptions(const Args& args);

// "ostrandvale-cli-inspect-" + N + ".txt" in the system's temporary folder.
std::filesystem::path defaultInspectReportPath(std::int32_t drive);

// Writes the report to the path the user named (created or truncated), or to the default path
// in the shared temporary folder, which is made afresh and exclusively so that no planted link
// or file of another user is followed or overwritten. Throws ToolError "failed to open inspect
// output file: " or "failed to write inspect report: " + path.
void writeInspectReport(const std::filesystem::path& path, const std::string& report, bool userNamed);

int cmdInspect(const Args& args);

// The option words inspect accepts, read from the table its parser uses.
std::vector<std::string_view> inspectOptionWords();

}  // namespace ovl::commands
