/*
 * Attaches an archive's image through a loop device backend and detaches it again. cmdMount checks
 * the words and the folder first, obtains the backend only then, and mounts through
 * mountAndAnnounce. The path that mounting returns is the one cmdUnmount expects as its argument.
 * In porcelain mode each command emits its event only after the work has succeeded, so a throw
 * leaves none.
 */
#include "commands/mount.h"

#include "archive/archive_folder_check.h"
#include "commands/option_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "integrity/image_mount.h"

namespace ovl::commands {

std::string mountAndAnnounce(const std::filesystem::path& archiveDir, const std::filesystem::path& tempDir,
                             bool salvage, platform::LoopDeviceBackend& loops) {
    const std::string vhdPath = integrity::mountArchive(archiveDir, tempDir, salvage, loops);
    // Reached only when mountArchive returned, so a failed mount logs no detach hint.
    core::logInfo("To detach later: ostrandvale-cli unmount " + vhdPath);
    return vhdPath;
}

namespace {

constexpr CommandOption<MountRequest> kMountOptions[] = {
    {"--temp", FolderValue{&MountRequest::tempDir}},
    {"--salvage", &MountRequest::salvage},
};

}  // namespace

MountRequest checkMountArguments(const Args& args) {
    MountRequest request;
    // Guarantees that args[2] exists and is no option word; with one positional argument, the
    // options are read from index 3 on.
    parsePositionalsAndOptions(args, 1, kMountOptions, "mount requires an archive directory", request);
    request.archiveDir = folderArgument(args[2]);
    archive::requireArchiveFolder(request.archiveDir);
    return request;
}

int cmdMount(const Args& args) {
    const MountRequest request = checkMountArguments(args);
    const std::filesystem::path& archiveDir = request.archiveDir;
    const auto loops = platform::systemLoopDevices();
    const std::string vhdPath = mountAndAnnounce(archiveDir, request.tempDir, request.salvage, *loops);
    if (core::porcelainMode()) {
        // This record describes the latest mount, so it is read only after mountAndAnnounce has
        // returned.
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
    // Words after the path are ignored, but an option word is no path.
    requirePositionals<NoOptions>(args, 1, {}, "unmount requires a vhd path");
    const auto loops = platform::systemLoopDevices();
    // The path is converted for the call, while the event below repeats the argument as it was
    // typed.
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
