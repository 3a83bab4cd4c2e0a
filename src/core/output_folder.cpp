#include "core/output_folder.h"

#include <string>
#include <system_error>

#include "base/tool_error.h"
#include "core/paths.h"

namespace ovl::core {

void refuseUnreachableOutput(const std::filesystem::path& path, std::string_view what, const std::error_code& error) {
    throw ToolError("cannot reach " + pathToUtf8(path) + " for " + std::string(what) + ": " + error.message());
}

namespace {

// The status of `path`, following a final link or not; not found (below a file included) is no
// error here.
std::filesystem::file_status statusOf(const std::filesystem::path& path, std::string_view what, bool followLinks) {
    std::error_code error;
    const std::filesystem::file_status status =
        followLinks ? std::filesystem::status(path, error) : std::filesystem::symlink_status(path, error);
    if (error == std::errc::not_a_directory) return std::filesystem::file_status(std::filesystem::file_type::not_found);
    if (error && error != std::errc::no_such_file_or_directory) refuseUnreachableOutput(path, what, error);
    return status;
}

}  // namespace

void requireOutputFolder(const std::filesystem::path& target, std::string_view what) {
    std::filesystem::path full = std::filesystem::absolute(target).lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();  // "out/" names "out"
    const std::filesystem::path folder = full.parent_path();
    const std::filesystem::file_status status = statusOf(folder, what, true);
    if (!std::filesystem::exists(status)) {
        throw ToolError("the folder for " + std::string(what) + " does not exist: " + pathToUtf8(folder));
    }
    if (!std::filesystem::is_directory(status)) {
        throw ToolError("the folder for " + std::string(what) + " is not a folder: " + pathToUtf8(folder));
    }
    // A folder that can be listed but not searched hides whether the output is there.
    statusOf(full, what, false);
}

}  // namespace ovl::core
