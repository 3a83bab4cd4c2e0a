// The folder a new output that the user names is to be made in (an extraction folder, a report),
// checked before anything is read or written, so that a mistake is named with its path instead
// of surfacing as a failed system call later.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/folder_boundary.h"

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

// A folder for a command's output. One that stands at the path already (reached through any
// link in the path the user typed) is used as it is. A missing one is made, with every missing
// folder above it, each by one call below the descriptor of the folder above it that fails when
// anything stands at its name, and opened at once without following a link
// (platform::makeNewFolderIn): a name swapped by the owner of the outer folder is never written
// through. While the object lives, everything inside a folder it made is made and opened below
// that folder's descriptor (a FolderBoundary), nested folders included.
class OutputFolder {
public:
    // Throws ToolError "failed to create directory <folder>: <reason>", or for a new folder found
    // replaced: "the new folder <path> was replaced by something else before it could be opened;
    // nothing was written into it". With `mustBeNew`, a folder (or anything else) already at the path is neither
    // opened nor refused: created() then says false and the caller names the problem.
    OutputFolder(const std::filesystem::path& folder, bool mustBeNew);
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // True when this object made the folder itself.
    bool created() const { return created_; }

private:
    bool created_ = false;
    std::optional<platform::FolderBoundary> boundary_;
};

}  // namespace ovl::core
