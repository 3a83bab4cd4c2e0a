#include "commands/mount.h"

#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "integrity/image_mount.h"

namespace ovl::commands {

std::string mountAndAnnounce(const std::filesystem::path& archiveDir, const std::filesystem::path& tempDir,
                             bool salvage, platform::LoopDeviceBackend& loops) {
    const std::string vhdPath = integrity::mountArchive(archiveDir, tempDir, salvage, loops);
    core::logInfo("To detach later: ostrandvale-cli unmount " + vhdPath);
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
    const std::filesystem::path archiveDir = core::pathFromUtf8(args[2]);
    const auto loops = platform::systemLoopDevices();
    const std::string vhdPath = mountAndAnnounce(archiveDir, options.tempDir, options.salvage, *loops);
    if (core::porcelainMode()) {
        const integrity::MountResult& result = integrity::lastMountResult();
        std::string event = core::beginEvent("mounted");
        core::appendStringField(event, "archive", core::pathToUtf8(archiveDir));
        core::appendStringField(event, "vhd_path", vhdPath);
        core::appendStringField(event, "device", result.device);
        core::appendStringArrayField(event, "mount_points", result.mount_points);
        core::emitEvent(event);
    }
    return 0;
}

int cmdUnmount(const Args& args) {
    if (args.size() < 3) throw ToolError(std::string("unmount requires a ") + "vhd path");
    const auto loops = platform::systemLoopDevices();
    integrity::unmountArchive(core::pathFromUtf8(args[2]), *loops);
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "unmount");
        core::appendStringField(event, "vhd_path", args[2]);
        core::emitEvent(event);
    }
    return 0;
}

std::vector<std::string_view> mountOptionWords() { return optionWords(kMountOptions); }

}  // namespace ovl::commands
