// The folder a new output that the user names is to be made in (an extraction folder, a report),
// checked before anything is read or written, so that a mistake is named with its path instead
// of surfacing as a failed system call later.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace ovl::core {

// `what` names the output in the messages ("the extraction output"). Throws ToolError:
//   "the folder for " + what + " does not exist: " + folder
//   "the folder for " + what + " is not a folder: " + folder
//   "cannot reach " + path + " for " + what + ": " + the system's reason
// where folder is the one that is to hold `target` (the working folder for a bare name).
void requireOutputFolder(const std::filesystem::path& target, std::string_view what);

// The third of those refusals, for a query on the way to an output that failed with `error`.
[[noreturn]] void refuseUnreachableOutput(const std::filesystem::path& path, std::string_view what,
                                          const std::error_code& error);

}  // namespace ovl::core
