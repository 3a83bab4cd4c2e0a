#include "core/paths.h"

#include <algorithm>

#include "base/tool_error.h"
#include "platform/folder_boundary.h"
#include "platform/host.h"
#include "platform/known_folders.h"
#include "platform/refused_file.h"

namespace ovl::core {

std::string pathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::string portablePathText(const std::filesystem::path& path) {
    std::string text = path.native();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::filesystem::path pathFromUtf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

namespace {

// `folder` with the components of `path` after it, tidied. The last `real` components of `folder`
// are folders of the kernel's own path, which a ".." may step out of.
std::filesystem::path appendTidy(std::filesystem::path folder, std::size_t real, const std::filesystem::path& path) {
    for (const std::filesystem::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (real > 0) {
                folder = folder.parent_path();
                --real;
                continue;
            }
            // The root's ".." is the root.
            if (folder.has_root_directory() && folder == folder.root_path()) continue;
        }
        folder /= part;
        real = 0;
    }
    return folder.empty() && !path.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::filesystem::path folderPathFromUtf8(std::string_view text) { return tidyPath(pathFromUtf8(text)); }

std::filesystem::path tidyPath(const std::filesystem::path& path) { return appendTidy(path.root_path(), 0, path); }

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return pathExists(path, error);
}

bool pathExists(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    platform::FileStatus status;
    int code = 0;
    try {
        // Inside an archive folder nothing is followed; outside one the question is whether
        // what the path leads to exists.
        code = platform::isInsideBoundary(path) ? platform::fileStatus(path, status)
                                                : platform::fileStatusFollowingLinks(path, status);
    } catch (const platform::RefusedFileError&) {
        // A link on the way: what reads or writes the path refuses it.
        return true;
    }
    if (code != 0) {
        error = std::error_code(code, std::generic_category());
        return false;
    }
    return status.kind != platform::FileStatus::Kind::missing;
}

std::filesystem::path absolutePathOrGiven(const std::filesystem::path& path) {
    if (path.empty()) return path;
    if (path.is_absolute()) return tidyPath(path);
    std::error_code error;
    const std::filesystem::path working = std::filesystem::absolute(".", error);
    if (error || !working.is_absolute()) return path;
    // The working folder's path is the kernel's, with no link in it: a ".." may step out of it.
    std::filesystem::path folder = working.root_path();
    std::size_t real = 0;
    for (const std::filesystem::path& part : working.relative_path()) {
        if (part.empty() || part == ".") continue;
        folder /= part;
        ++real;
    }
    return appendTidy(folder, real, path);
}

std::filesystem::path absolutePathForChild(const std::filesystem::path& path) {
    if (path.empty() || path.is_absolute()) return path;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        throw ToolError("cannot name " + pathToUtf8(path) + " from the working folder (" + error.message() + ")");
    return absolute;
}

std::filesystem::path executableDirectory() {
    const auto exe = platform::executablePath();
    if (exe.empty()) return {};
    return exe.parent_path();
}

std::filesystem::path roamingAppDataDirectory() {
    const auto base = platform::userConfigDirectory();
    if (base.empty()) return {};
    return base / "Ostrandvale";
}

}  // namespace ovl::core
