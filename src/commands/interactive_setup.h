// The archive command's interactive set-up: with no source on the command line, a person picks
// the drive, the output folder, a label and notes at the console, sees a summary and confirms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "capture/options/archive_options.h"
#include "sources/drive_info.h"

namespace ovl::commands {

// Where the prompts read and write; the real console is standard input and output.
struct ConsoleIo {
    std::istream& in;
    std::ostream& out;
};

// Writes the prompt and reads one line without its line break, unchanged. Throws ToolError when
// the input ends before a line was given: a closed input must end the set-up, never answer it.
std::string readConsoleLine(ConsoleIo& io, const std::string& prompt);
// Empty: the default; otherwise true exactly when the line starts with 'y' or 'Y'.
bool promptYesNo(ConsoleIo& io, const std::string& prompt, bool defaultAnswer);
// Asks until a whole decimal number in [min, max] is typed.
std::int32_t promptNumberInRange(ConsoleIo& io, const std::string& prompt, std::int32_t min, std::int32_t max);

struct InteractiveServices {
    std::function<std::vector<sources::DriveInfo>()> enumerateDrives;
    std::function<void(const capture::ArchiveOptions&)> startArchive;
    std::function<std::filesystem::path()> currentDirectory;
};

// 0 after the capture ran or when the person cancels; failures are ToolErrors.
int runInteractiveMode(capture::ArchiveOptions& options, ConsoleIo& io, const InteractiveServices& services);
// The same on the process's console with the real drive list and capture.
int runInteractiveMode(capture::ArchiveOptions& options);

}  // namespace ovl::commands
