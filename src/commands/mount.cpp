#include "commands/mount.h"

#include "commands/option_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "base/tool_error.h"
#include "integrity/image_mount.h"

namespace ovl {

std::string mountAndAnnounce(const std::filesystem::path& archiveDir, const std::filesystem::path& tempDir,
                             bool salvage, platform::LoopDeviceBackend& loops) {
    const std::string vhdPath = mountArchive(archiveDir, tempDir, salvage, loops);
    logInfo("To detach later: ostrandvale-cli unmount " + vhdPath);
    return vhdPath;
}

namespace {

struct MountOptions {
    std::filesystem::path tempDir;
    bool salvage = false;
};

constexpr CommandOption<MountOptions> kMountOptions[] = {
    {"--temp", &MountOptions::tempDir},
    {"--salvage", &MountOptions::salvage},
};

}  // namespace

int cmdMount(const Args& args) {
    if (args.size() < 3) throw ToolError("mount requires an archive directory");
    MountOptions options;
    parseCommandOptions(args, 3, kMountOptions, options);
    const std::filesystem::path archiveDir = pathFromUtf8(args[2]);
    const auto loops = platform::systemLoopDevices();
    const std::string vhdPath = mountAndAnnounce(archiveDir, options.tempDir, options.salvage, *loops);
    if (porcelainMode()) {
        const MountResult& result = lastMountResult();
        std::string event = beginEvent("mounted");
        appendStringField(event, "archive", pathToUtf8(archiveDir));
        appendStringField(event, "vhd_path", vhdPath);
        appendStringField(event, "device", result.device);
        appendStringArrayField(event, "mount_points", result.mount_points);
        emitEvent(event);
    }
    return 0;
}

int cmdUnmount(const Args& args) {
    if (args.size() < 3) throw ToolError(std::string("unmount requires a ") + "vhd path");
    const auto loops = platform::systemLoopDevices();
    unmountArchive(pathFromUtf8(args[2]), *loops);
    if (porcelainMode()) {
        std::string event = beginEvent("result");
        appendStringField(event, "cmd", "unmount");
        appendStringField(event, "vhd_path", args[2]);
        emitEvent(event);
    }
    return 0;
}

}  // namespace ovl
