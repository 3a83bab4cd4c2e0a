// Engages the source consistency guard on a real drive and reports it as porcelain events, for
// the end-to-end tests over loop devices.
// Usage: consistency_probe <device node, e.g. /dev/loop3> <strict|best-effort|live|snapshot>
// Events: "report" (stage "engaged"), one "volume" per volume, then, after a line on standard
// input, "report" (stage "released") with its volumes. A refusal gives the guard's "problem"
// event and "refused" with the message, exit code 2.
#include <iostream>
#include <string>

#include "core/porcelain.h"
#include "base/tool_error.h"
#include "sources/drive_enumeration.h"
#include "sources/source_consistency_guard.h"

namespace {

void emitReport(const ovl::SourceConsistencyReport& report, const char* stage) {
    std::string event = ovl::beginEvent("report");
    ovl::appendStringField(event, "stage", stage);
    ovl::appendIntField(event, "drive", report.driveNumber);
    ovl::appendStringField(event, "mode", report.modeWord);
    ovl::appendBoolField(event, "discovery_complete", report.discoveryComplete);
    ovl::appendBoolField(event, "fully_consistent", report.fullyConsistent);
    ovl::appendBoolField(event, "degraded", report.degraded);
    ovl::appendUnsignedField(event, "discovered", report.volumesDiscovered);
    ovl::appendIntField(event, "locked", report.volumesLocked);
    ovl::appendIntField(event, "dismounted", report.volumesDismounted);
    ovl::appendStringArrayField(event, "notes", report.notes);
    ovl::emitEvent(event);
    for (const auto& volume : report.volumes) {
        std::string v = ovl::beginEvent("volume");
        ovl::appendStringField(v, "volume", volume.volume);
        ovl::appendStringArrayField(v, "mount_paths", volume.mountPaths);
        ovl::appendBoolField(v, "opened", volume.opened);
        ovl::appendBoolField(v, "locked", volume.locked);
        ovl::appendBoolField(v, "dismounted", volume.dismounted);
        ovl::appendBoolField(v, "released", volume.released);
        ovl::appendUnsignedField(v, "last_error", volume.lastError);
        ovl::appendStringField(v, "detail", volume.detail);
        ovl::emitEvent(v);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: consistency_probe <device> <mode>\n";
        return 1;
    }
    ovl::setPorcelainMode();
    const std::filesystem::path device = argv[1];
    try {
        const auto number = ovl::driveNumberOfDisk(device.filename().string());
        if (!number) throw ovl::ToolError("not a drive: " + device.string());
        ovl::SourceConsistencyGuard guard(*number, ovl::parseConsistencyMode(argv[2]));
        // Drive numbers follow the attached devices; make sure the guard took the one asked for.
        if (ovl::driveDevicePath(*number) != device) throw ovl::ToolError("the drive numbers changed meanwhile");
        emitReport(guard.report(), "engaged");
        std::string line;
        std::getline(std::cin, line);
        guard.release();
        emitReport(guard.report(), "released");
    } catch (const ovl::ToolError& e) {
        std::string event = ovl::beginEvent("refused");
        ovl::appendStringField(event, "message", e.what());
        ovl::emitEvent(event);
        return 2;
    }
    return 0;
}
