// The kernel's table of mounts (/proc/self/mountinfo): which block device each mount point
// comes from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::platform {

struct MountEntry {
    std::uint32_t major = 0;  // of the device behind the mount; 0 for anonymous devices
    std::uint32_t minor = 0;
    std::string root;        // the mounted directory within its filesystem
    std::string mountPoint;  // octal escapes (\040 ...) decoded
    std::string fsType;
    std::string source;        // "/dev/sda2", "overlay", ...
    std::string mountOptions;  // per-mount options: "rw,nosuid,relatime"
    std::string superOptions;  // the filesystem's own options: "rw,errors=remount-ro"
};

// One entry per well-formed line, in the table's order (later entries mount over earlier
// ones); malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The entry whose mount point holds `path` (an absolute path with its links resolved): the
// longest mount point that is the path or a folder above it, the latest of several at the same
// point; null when none does.
const MountEntry* mountContaining(const std::vector<MountEntry>& table, const std::filesystem::path& path);

// Reads and parses the table at `file` (at most 16 MiB); empty when it cannot be read.
std::vector<MountEntry> readMountInfo(const std::filesystem::path& file);

// The calling process's own table.
inline constexpr const char* kOwnMountInfo = "/proc/self/mountinfo";

// Whether the mount in force at `folder` (an absolute path with its links resolved; the latest of
// several at that point) shows its filesystem from the top, as a device is mounted, rather than a
// folder bound from inside one. False when no mount is at `folder` itself.
bool mountsFilesystemTop(const std::vector<MountEntry>& table, const std::filesystem::path& folder);

}  // namespace ovl::platform
