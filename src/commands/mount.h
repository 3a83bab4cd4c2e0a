// The mount and unmount commands: an archive's raw image attached read-only as a disk, and
// detached again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/options.h"
#include "platform/loop_device.h"

namespace ovl::commands {

// "mount <archive-dir> [--temp <dir>] [--salvage]"; 0, or throws.
int cmdMount(const Args& args);

// What a mount command line asks for.
struct MountRequest {
    std::filesystem::path archiveDir;
    std::filesystem::path tempDir;
    bool salvage = false;
};

// Reads a mount command line and checks its folder with the archive-folder check, so that a
// wrong word or folder is refused before rights are asked for and before anything is attached.
// Throws ToolError.
MountRequest checkMountArguments(const Args& args);
// "unmount <vhd-path>"; 0, or throws. Later words are ignored.
int cmdUnmount(const Args& args);

// Mounts, then logs how to detach; returns the mount temporary's path.
std::string mountAndAnnounce(const std::filesystem::path& archiveDir, const std::filesystem::path& tempDir,
                             bool salvage, platform::LoopDeviceBackend& loops);

// The option words mount accepts, read from the table its parser uses.
std::vector<std::string_view> mountOptionWords();

}  // namespace ovl::commands
