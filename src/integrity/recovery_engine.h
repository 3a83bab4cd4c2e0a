// Which PAR2 engine serves verification and repair: the program's own, or an external
// executable the user named with --recovery-engine.
#pragma once

#include <filesystem>
#include <string>

namespace ovl::integrity {

struct RecoveryEngineInfo {
    std::filesystem::path path;
    std::string sha256;
    std::string authenticode;
    bool attested = false;
    bool user_override = false;
    std::string detail;
};

// An empty value clears the engine path. Otherwise the value must name an existing regular
// file (links followed); it becomes the process-wide engine path. Throws ToolError.
void resolveRecoveryEngine(const std::string& value);
// Logs the warning that an external engine is in use, when one is. Called once the run's
// "hello" event is out, which must stay the first event.
void announceRecoveryEngine();
RecoveryEngineInfo describeRecoveryEngine();
// The external engine in use; empty for the built-in one.
const std::filesystem::path& recoveryEnginePath();

}  // namespace ovl::integrity
