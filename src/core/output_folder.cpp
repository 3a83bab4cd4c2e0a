#include "core/output_folder.h"

#include <string>
#include <system_error>

#include "base/tool_error.h"
#include "core/paths.h"

namespace ovl::core {
namespace fs = std::filesystem;

void refuseUnreachableOutput(const fs::path& path, std::string_view what, const std::error_code& error) {
    throw ToolError("cannot reach " + pathToUtf8(path) + " for " + std::string(what) + ": " + error.message());
}

namespace {

// The status of `path`, following a final link or not; not found (below a file included) is no
// error here.
fs::file_status statusOf(const fs::path& path, std::string_view what, bool followLinks) {
    std::error_code error;
    const fs::file_status status = followLinks ? fs::status(path, error) : fs::symlink_status(path, error);
    if (error == std::errc::not_a_directory) return fs::file_status(fs::file_type::not_found);
    if (error && error != std::errc::no_such_file_or_directory) refuseUnreachableOutput(path, what, error);
    return status;
}

}  // namespace

void requireOutputFolder(const fs::path& target, std::string_view what) {
    fs::path full = fs::absolute(target).lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();  // "out/" names "out"
    const fs::path folder = full.parent_path();
    const fs::file_status status = statusOf(folder, what, true);
    if (!fs::exists(status)) {
        throw ToolError("the folder for " + std::string(what) + " does not exist: " + pathToUtf8(folder));
    }
    if (!fs::is_directory(status)) {
        throw ToolError("the folder for " + std::string(what) + " is not a folder: " + pathToUtf8(folder));
    }
    // A folder that can be listed but not searched hides whether the output is there.
    statusOf(full, what, false);
}

}  // namespace ovl::core
