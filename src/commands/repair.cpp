/*
 * Runs one repair pass over a single archive folder and reports its counts as one "result" event.
 * Arguments are parsed and the folder is checked before the pass starts. Nothing is caught here,
 * so the event is emitted, and 0 returned, only after a pass that ended without throwing.
 */
#include "commands/repair.h"

#include <system_error>
#include <vector>

#include "archive/archive_folder_check.h"
#include "capture/recovery_guide.h"
#include "commands/option_table.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "integrity/repair_pass.h"

namespace ovl::commands {

namespace {

struct RepairOptions {
    // Stays empty when no --replica is given; the pass then gets no other copy to draw on.
    std::vector<std::filesystem::path> replicas;
    bool skipVerify = false;
};

constexpr CommandOption<RepairOptions> kRepairOptions[] = {
    {"--skip-verify", &RepairOptions::skipVerify},
    {"--replica", FolderValue{&RepairOptions::replicas}},
};

}  // namespace

int cmdRepair(const Args& args) {
    RepairOptions options;
    // Must run before args[2] is read: this call demands the one positional argument.
    parsePositionalsAndOptions(args, 1, kRepairOptions, "repair requires an archive directory", options);
    const std::filesystem::path archiveDir = folderArgument(args[2]);
    const std::vector<std::filesystem::path>& replicas = options.replicas;
    const bool skipVerify = options.skipVerify;
    archive::requireArchiveFolder(archiveDir);
    const integrity::RepairPassResult result =
        integrity::runRepairPass(archiveDir, replicas, skipVerify, capture::findPackagedRecoveryGuide() / "specs");
    std::string event = core::beginEvent("result");
    core::appendStringField(event, "cmd", "repair");
    core::appendStringField(event, "archive", core::pathToUtf8(archiveDir));
    core::appendIntField(event, "chunks_ok", result.chunks_ok);
    // Carries the same number as chunks_repaired_par2 below, so adding the two would count it
    // twice. Chunks taken from replicas appear in chunks_from_replicas.
    core::appendIntField(event, "chunks_repaired", result.chunks_repaired_par2);
    core::appendUnsignedField(event, "replicas_checked", result.replicas_checked);
    core::appendIntField(event, "chunks_from_replicas", result.chunks_from_replicas);
    core::appendIntField(event, "chunks_repaired_par2", result.chunks_repaired_par2);
    core::appendIntField(event, "par2_created", result.par2_created);
    core::appendIntField(event, "par2_skipped", result.par2_skipped);
    core::emitEvent(event);
    return 0;
}

std::vector<std::string_view> repairOptionWords() { return optionWords(kRepairOptions); }

}  // namespace ovl::commands
