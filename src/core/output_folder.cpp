#include "core/output_folder.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

namespace ovl::core {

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

}  // namespace

void requireOutputFolder(const std::filesystem::path& target, std::string_view what) {
    std::filesystem::path full = std::filesystem::absolute(target).lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();  // "out/" names "out"
    const std::filesystem::path folder = full.parent_path();
    const platform::FileStatus status = statusOf(folder, what, true);
    if (status.kind == platform::FileStatus::Kind::missing) {
        throw ToolError("the folder for " + std::string(what) + " does not exist: " + pathToUtf8(folder));
    }
    if (status.kind != platform::FileStatus::Kind::folder) {
        throw ToolError("the folder for " + std::string(what) + " is not a folder: " + pathToUtf8(folder));
    }
    // A folder that can be listed but not searched hides whether the output is there.
    statusOf(full, what, false);
}

}  // namespace ovl::core
