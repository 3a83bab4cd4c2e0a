// Engages the source consistency guard on a real drive and reports it as porcelain events, for
// the end-to-end tests over loop devices.
// Usage: consistency_probe <device node, e.g. /dev/loop3> <strict|best-effort|live|snapshot>
// Events: "report" (stage "engaged"), one "volume" per volume, then, after a line on standard
// input, "report" (stage "released") with its volumes. A refusal gives the guard's "problem"
// event and "refused" with the message, exit code 2.
#include <iostream>
#include <string>

#include "base/tool_error.h"
#include "core/porcelain.h"
#include "sources/drive_enumeration.h"
#include "sources/source_consistency_guard.h"

namespace {

void emitReport(const ovl::sources::SourceConsistencyReport& report, const char* stage) {
    std::string event = ovl::core::beginEvent("report");
    ovl::core::appendStringField(event, "stage", stage);
    ovl::core::appendIntField(event, "drive", report.driveNumber);
    ovl::core::appendStringField(event, "mode", report.modeWord);
    ovl::core::appendBoolField(event, "discovery_complete", report.discoveryComplete);
    ovl::core::appendBoolField(event, "fully_consistent", report.fullyConsistent);
    ovl::core::appendBoolField(event, "degraded", report.degraded);
    ovl::core::appendUnsignedField(event, "discovered", report.volumesDiscovered);
    ovl::core::appendIntField(event, "locked", report.volumesLocked);
    ovl::core::appendIntField(event, "dismounted", report.volumesDismounted);
    ovl::core::appendStringArrayField(event, "notes", report.notes);
    ovl::core::emitEvent(event);
    for (const auto& volume : report.volumes) {
        std::string v = ovl::core::beginEvent("volume");
        ovl::core::appendStringField(v, "volume", volume.volume);
        ovl::core::appendStringArrayField(v, "mount_paths", volume.mountPaths);
        ovl::core::appendBoolField(v, "opened", volume.opened);
        ovl::core::appendBoolField(v, "locked", volume.locked);
        ovl::core::appendBoolField(v, "dismounted", volume.dismounted);
        ovl::core::appendBoolField(v, "released", volume.released);
        ovl::core::appendUnsignedField(v, "last_error", volume.lastError);
        ovl::core::appendStringField(v, "detail", volume.detail);
        ovl::core::emitEvent(v);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: consistency_probe <device> <mode>\n";
        return 1;
    }
    ovl::core::setPorcelainMode();
    const std::filesystem::path device = argv[1];
    try {
        const auto number = ovl::sources::driveNumberOfDisk(device.filename().string());
        if (!number) throw ovl::ToolError("not a drive: " + device.string());
        ovl::sources::SourceConsistencyGuard guard(*number, ovl::sources::parseConsistencyMode(argv[2]));
        // Drive numbers follow the attached devices; make sure the guard took the one asked for.
        if (ovl::sources::driveDevicePath(*number) != device)
            throw ovl::ToolError("the drive numbers changed meanwhile");
        emitReport(guard.report(), "engaged");
        std::string line;
        std::getline(std::cin, line);
        guard.release();
        emitReport(guard.report(), "released");
    } catch (const ovl::ToolError& e) {
        std::string event = ovl::core::beginEvent("refused");
        ovl::core::appendStringField(event, "message", e.what());
        ovl::core::emitEvent(event);
        return 2;
    }
    return 0;
}
