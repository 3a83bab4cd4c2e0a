/*
 * Holds one process-wide path whose emptiness decides everything: empty selects the built-in PAR2
 * engine, anything else the external program. Resolving the option sets or clears it; the warning
 * and the description only read it, so they must come after.
 */
#include "integrity/recovery_engine.h"

#include "base/tool_error.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity {
namespace {

// Set once while the command line is read, before any command runs; only read afterwards.
std::filesystem::path gRecoveryEnginePath;

}  // namespace

// A reference to the global itself, so a later resolve changes what a holder of it sees.
const std::filesystem::path& recoveryEnginePath() { return gRecoveryEnginePath; }

void resolveRecoveryEngine(const std::string& value) {
    if (value.empty()) {
        gRecoveryEnginePath.clear();
        return;
    }
    std::error_code error;
    // Relative values are joined to the current directory, with no PATH search: "par2" given in
    // /work becomes /work/par2, and a later directory change does not matter.
    const auto full = std::filesystem::absolute(core::pathFromUtf8(value), error);
    if (error) throw ToolError("failed to resolve --recovery-engine path: " + error.message());

    // Links are followed: what counts is the file the path finally names.
    platform::FileStatus status;
    if (platform::fileStatusFollowingLinks(full, status) != 0 || status.kind != platform::FileStatus::Kind::regular) {
        throw ToolError("--recovery-engine is not a file: " + core::pathToUtf8(full));
    }
    // Assigned only after both checks, so a refused value leaves the earlier path standing.
    gRecoveryEnginePath = full;
}

void announceRecoveryEngine() {
    if (gRecoveryEnginePath.empty()) return;
    core::logWarn("Using an UNATTESTED external recovery engine: " + core::pathToUtf8(gRecoveryEnginePath) +
                  ". Ostrandvale's own PAR2 engine is bypassed; results then come from software "
                  "Talvoreth did not build.");
}

// Nothing is opened or hashed here: sha256 stays empty in both cases, and path too for the
// built-in engine.
RecoveryEngineInfo describeRecoveryEngine() {
    RecoveryEngineInfo info;
    if (!gRecoveryEnginePath.empty()) {
        info.path = gRecoveryEnginePath;
        info.authenticode = "unattested";
        info.attested = false;
        info.user_override = true;
        info.detail = "user-supplied external recovery engine; Ostrandvale's own engine is bypassed";
    } else {
        info.authenticode = "built-in";
        info.attested = true;
        info.user_override = false;
        info.detail = std::string("Ostrandvale's own PAR2 engine, version ") + OVL_VERSION +
                      ". No external recovery executable is used or required.";
    }
    return info;
}

}  // namespace ovl::integrity
