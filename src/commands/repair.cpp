#include "commands/repair.h"

#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/porcelain.h"
#include "base/tool_error.h"
#include "integrity/repair_pass.h"

namespace ovl {

int cmdRepair(const Args& args) {
    if (args.size() < 3) throw ToolError("repair requires an archive directory");
    const std::filesystem::path archiveDir = pathFromUtf8(args[2]);
    std::vector<std::filesystem::path> replicas;
    bool skipVerify = false;
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (argEquals(args[i], "--skip-verify")) {
            skipVerify = true;
        } else if (argEquals(args[i], "--replica")) {
            replicas.push_back(requirePathOptionValue(i, args));
        } else {
            throw ToolError("unknown argument: " + args[i]);
        }
    }
    std::error_code error;
    if (!std::filesystem::exists(archiveDir / "manifest.toml", error)) {
        throw ToolError("not an archive directory (no manifest.toml): " + pathToUtf8(archiveDir));
    }
    const RepairPassResult result = runRepairPass(archiveDir, replicas, skipVerify);
    std::string event = beginEvent("result");
    appendStringField(event, "cmd", "repair");
    appendStringField(event, "archive", pathToUtf8(archiveDir));
    appendIntField(event, "chunks_ok", result.chunks_ok);
    appendIntField(event, "chunks_repaired", result.chunks_repaired_par2);
    appendUnsignedField(event, "replicas_checked", result.replicas_checked);
    appendIntField(event, "chunks_from_replicas", result.chunks_from_replicas);
    appendIntField(event, "chunks_repaired_par2", result.chunks_repaired_par2);
    appendIntField(event, "par2_created", result.par2_created);
    appendIntField(event, "par2_skipped", result.par2_skipped);
    emitEvent(event);
    return 0;
}

}  // namespace ovl
