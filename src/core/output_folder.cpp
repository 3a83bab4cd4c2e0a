#include "core/output_folder.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/paths.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"
#include "platform/new_folder.h"

namespace ovl::core {

std::string outputInsideArchiveProblem(const std::filesystem::path& path, std::string_view what) {
    const std::filesystem::path enclosing = enclosingArchiveFolder(path);
    if (enclosing.empty()) return {};
    return std::string(what) + " " + pathToUtf8(path) + " lies inside the archive directory " + pathToUtf8(enclosing) +
           "; choose a folder outside it";
}

void refuseOutputInsideArchive(const std::filesystem::path& path, std::string_view what) {
    const std::string problem = outputInsideArchiveProblem(path, what);
    if (!problem.empty()) throw ToolError(problem);
}

void refuseUnreachableOutput(const std::filesystem::path& path, std::string_view what, const std::error_code& error) {
    throw ToolError("cannot reach " + pathToUtf8(path) + " for " + std::string(what) + ": " + error.message());
}

namespace {

// What stands at `path`, following a final link or not; not found (below a file included) is
// no error here.
platform::FileStatus statusOf(const std::filesystem::path& path, std::string_view what, bool followLinks) {
    platform::FileStatus status;
    const int error =
        followLinks ? platform::fileStatusFollowingLinks(path, status) : platform::fileStatus(path, status);
    if (error == ENOTDIR) return {};
    if (error != 0) refuseUnreachableOutput(path, what, std::error_code(error, std::generic_category()));
    return status;
}

using Existing = OutputFolder::Existing;

// Opens the folder or makes it below its parent's descriptor when it is missing; `made` tells
// which. What stands at its name already is treated as `existing` says (leftAlone: EEXIST).
// A new folder found replaced, or a link refused, throws ToolError.
int openOrMakeFolder(const std::filesystem::path& folder, Existing existing, unsigned mode, platform::FileHandle& out,
                     bool& made) {
    made = false;
    if (existing == Existing::followed) {
        const int error = platform::openFolder(folder, out);
        if (error != ENOENT) return error;
    }
    const std::filesystem::path parent = folder.has_relative_path() ? folder.parent_path() : folder;
    if (!folder.has_filename() || folder.filename() == "." || folder.filename() == ".." || parent == folder) {
        // "/", "." or "..": always there, and no link at a name of its own.
        if (existing == Existing::leftAlone) return EEXIST;
        return existing == Existing::followed ? ENOENT : platform::openFolder(folder, out);
    }
    platform::FileHandle above;
    bool aboveMade = false;
    int error = openOrMakeFolder(parent.empty() ? std::filesystem::path(".") : parent, Existing::followed, mode, above,
                                 aboveMade);
    if (error != 0) return error;
    error = platform::makeNewFolderIn(above.get(), folder.filename(), out, mode);
    if (error == platform::replacedNewFolder) {
        throw ToolError("the new folder " + pathToUtf8(folder) +
                        " was replaced by something else before it could be opened; nothing was written into it");
    }
    // Already there (in a folder this run made, nobody else could have put anything).
    if (error == EEXIST && !aboveMade && existing == Existing::followed) return platform::openFolder(folder, out);
    if (error == EEXIST && !aboveMade && existing == Existing::neverLinked) {
        error = platform::openSubfolder(above.get(), folder.filename(), out);
        platform::FileStatus status;
        if (error == ENOTDIR && platform::fileStatus(folder, status) == 0 &&
            status.kind == platform::FileStatus::Kind::link) {
            throw ToolError("the output folder " + pathToUtf8(folder) +
                            " is a symbolic link, which is never followed; name the folder itself");
        }
        return error;
    }
    if (error != 0) return error;
    made = true;
    // The new folder's entry is flushed, so that files later made durable inside it cannot vanish with it.
    return platform::syncOpenFolder(above.get());
}

}  // namespace

OutputFolder::OutputFolder(const std::filesystem::path& folder, Existing existing, std::string_view what,
                           unsigned mode) {
    refuseOutputInsideArchive(folder, what);
    // "a/b/" names the folder "a/b"; a ".." stays for the kernel, which resolves it after a link.
    const std::filesystem::path target = tidyPath(folder);
    platform::FileHandle opened;
    const int error = openOrMakeFolder(target, existing, mode, opened, created_);
    if (existing == Existing::leftAlone && error == EEXIST) return;
    if (error != 0) {
        throw ToolError("failed to create directory " + pathToUtf8(folder) + ": " +
                        std::generic_category().message(error));
    }
    if (created_ || existing == Existing::neverLinked) boundary_.emplace(folder, std::move(opened));
}

void requireOutputFolder(const std::filesystem::path& target, std::string_view what) {
    // "out/" names "out"; a ".." after a name, which may be a link, stays for the kernel.
    const std::filesystem::path full = absolutePathOrGiven(target);
    const std::filesystem::path folder = full.has_parent_path() ? full.parent_path() : std::filesystem::path(".");
    const platform::FileStatus status = statusOf(folder, what, true);
    if (status.kind == platform::FileStatus::Kind::missing) {
        throw ToolError("the folder for " + std::string(what) + " does not exist: " + pathToUtf8(folder));
    }
    if (status.kind != platform::FileStatus::Kind::folder) {
        throw ToolError("the folder for " + std::string(what) + " is not a folder: " + pathToUtf8(folder));
    }
    // A folder that can be listed but not searched hides whether the output is there.
    statusOf(full, what, false);
    refuseOutputInsideArchive(target, what);
}

}  // namespace ovl::core
