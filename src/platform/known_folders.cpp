/*
 * Works out folder paths from environment variables, with fixed fallbacks. The configuration and
 * data folders try their XDG variable, then HOME, and end as an empty path, which callers must
 * check for. Only the runtime folder's fallback under /tmp is created and checked here; a folder
 * named by a variable is returned as it stands.
 */
#include "platform/known_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <string>

#include "base/tool_error.h"
#include "platform/errors.h"

namespace ovl::platform {
namespace {

std::filesystem::path fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A relative value counts as unset, since its meaning would shift with the working directory;
    // an empty one fails the same test.
    if (value == nullptr || value[0] != '/') return {};
    return std::filesystem::path(value);
}

std::filesystem::path homeRelative(const char* xdgName, const char* fallback) {
    auto xdg = fromEnvironment(xdgName);
    if (!xdg.empty()) return xdg;
    auto home = fromEnvironment("HOME");
    if (home.empty()) return {};
    return home / fallback;
}

}  // namespace

std::filesystem::path userConfigDirectory() { return homeRelative("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path userDataDirectory() { return homeRelative("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path programDataDirectory() { return "/var/lib"; }

std::filesystem::path temporaryDirectory() {
    auto tmp = fromEnvironment("TMPDIR");
    return tmp.empty() ? std::filesystem::path("/tmp") : tmp;
}

std::filesystem::path ensurePrivateFolder(const std::filesystem::path& dir, std::string_view label) {
    const std::string name = std::string(label) + " " + dir.string();
    // EEXIST is let through because an earlier run may have made the folder; the checks below
    // decide whether it will do.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throwLastSystemError("cannot create " + name);
    struct stat info {};
    // lstat sees a link as a link, so S_ISDIR refuses it. Mode 0750 leaves 0050 under the mask and
    // is refused too.
    if (lstat(dir.c_str(), &info) != 0) throwLastSystemError("cannot inspect " + name);
    // A folder planted by someone else in the shared /tmp could be used to forge, swap or read
    // what the program keeps there.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 0077) != 0) {
        throw ToolError(name + " is not a private folder owned by this user; remove it and try again");
    }
    return dir;
}

std::filesystem::path runtimeDirectory() {
    auto xdg = fromEnvironment("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg;
    return ensurePrivateFolder("/tmp/ostrandvale-" + std::to_string(geteuid()), "runtime folder");
}

}  // namespace ovl::platform
