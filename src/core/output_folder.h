// The folder a new output that the user names is to be made in (an extraction folder, a report),
// checked before anything is read or written, so that a mistake is named with its path instead
// of surfacing as a failed system call later. No output of any command lands inside an archive
// folder, whichever archive that is: a file there is one the archive's checksum list does not
// know, so that archive fails its next check, and a later repair or sign would list the stray
// file as the archive's own. The one check of that (refuseOutputInsideArchive) runs wherever an
// output folder is made or opened (OutputFolder) and wherever the folder of an output file is
// checked (requireOutputFolder); the two writers of an output file that use neither (extract's
// image, a health history) run it themselves. A command may run it earlier too, so that the
// refusal comes before its work; one that reads an archive names an output inside that archive in
// words of its own first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/folder_boundary.h"

namespace ovl::core {

// Why an output at `path` (a folder or a file the command makes) may not be written, when it lies
// inside an archive folder at any depth, once the links on the way are followed
// (enclosingArchiveFolder, core/archive_folder_marker.h): `what` + " " + path + " lies inside the
// archive directory " + that folder + "; choose a folder outside it", where `what` is the option
// that names the output ("--out") or the words for it ("the bag directory"). Empty when it lies in
// none.
std::string outputInsideArchiveProblem(const std::filesystem::path& path, std::string_view what);
// Throws that problem as a ToolError, before anything is written.
void refuseOutputInsideArchive(const std::filesystem::path& path, std::string_view what);

// `what` names the output in the messages ("the extraction output"). Throws ToolError:
//   "the folder for " + what + " does not exist: " + folder
//   "the folder for " + what + " is not a folder: " + folder
//   "cannot reach " + path + " for " + what + ": " + the system's reason
// where folder is the one that is to hold `target` (the working folder for a bare name); then, for
// a target inside an archive folder, refuseOutputInsideArchive's problem.
void requireOutputFolder(const std::filesystem::path& target, std::string_view what);

// The third of those refusals, for a query on the way to an output that failed with `error`.
[[noreturn]] void refuseUnreachableOutput(const std::filesystem::path& path, std::string_view what,
                                          const std::error_code& error);

// A folder for a command's output. A missing one is made, with every missing folder above it,
// each by one call below the descriptor of the folder above it that fails when anything stands
// at its name, and opened at once without following a link (platform::makeNewFolderIn): a name
// swapped by the owner of the outer folder is never written through. Folders that stand on the
// way are reached as the path the user typed leads to them, links included. While the object
// lives, everything inside the folder it made or opened by descriptor is made and opened below
// that descriptor (a FolderBoundary), nested folders included.
class OutputFolder {
public:
    // What is done with something that already stands at the folder's own name.
    enum class Existing {
        // The folder must be new (a bag, an archive folder): whatever stands there is neither
        // opened nor refused; created() then says false and the caller names the problem.
        leftAlone,
        // The folder that holds an output file (a history's): used as the path leads to it.
        followed,
        // The output itself (drive-health's folder, mount's): a folder there is used, opened
        // without following a link and held as a boundary; a link there is refused.
        neverLinked,
    };

    // `what` names the folder in the refusal of one inside an archive folder, which comes before
    // anything is made (refuseOutputInsideArchive). Folders made get `mode` before the umask.
    // Throws ToolError "failed to create directory <folder>: <reason>"; for a new folder found
    // replaced: "the new folder <path> was replaced by something else before it could be opened;
    // nothing was written into it"; for a link at the name with Existing::neverLinked: "the output
    // folder <path> is a symbolic link, which is never followed; name the folder itself".
    OutputFolder(const std::filesystem::path& folder, Existing existing, std::string_view what, unsigned mode = 0755);
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // True when this object made the folder itself.
    bool created() const { return created_; }

private:
    bool created_ = false;
    std::optional<platform::FolderBoundary> boundary_;
};

}  // namespace ovl::core
