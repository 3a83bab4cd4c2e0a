#include "commands/drive_health.h"

#include <cstdio>
#include <string>

#include "commands/option_table.h"
#include "core/atomic_file.h"
#include "core/console_output.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "base/tool_error.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_health_assessment.h"
#include "sources/drive_health_file.h"
#include "sources/drive_health_query.h"

namespace ovl {

namespace {

constexpr CommandOption<DriveHealthOptions> kDriveHealthOptions[] = {
    {"--drive", &DriveHealthOptions::drive},
    {"--out", &DriveHealthOptions::outDirectory},
};

}  // namespace

DriveHealthOptions parseDriveHealthOptions(const Args& args) {
    DriveHealthOptions options;
    parseCommandOptions(args, 2, kDriveHealthOptions, options);
    // The default -1 stands for no --drive; a given negative number is refused the same way.
    if (options.drive < 0) throw ToolError("drive-health requires --drive N");
    return options;
}

void writeDriveHealthReport(std::int32_t drive, const DriveHealthEvidence& evidence,
                            const std::filesystem::path& output) {
    const HealthSnapshot empty;
    const HealthSnapshot& snapshot = evidence.before ? *evidence.before : empty;
    if (porcelainMode()) {
        std::string event = beginEvent("result");
        appendStringField(event, "cmd", "drive-health");
        appendIntField(event, "drive", drive);
        appendCStringField(event, "ata_status", healthQueryStatusName(snapshot.ataQueryStatus));
        appendCStringField(event, "nvme_status", healthQueryStatusName(snapshot.nvmeQueryStatus));
        appendBoolField(event, "predict_failure_known", snapshot.predictFailureKnown);
        appendBoolField(event, "predict_failure", snapshot.predictFailure);
        appendUnsignedField(event, "smart_attributes", snapshot.smartAttributes.size());
        appendCStringField(event, "assessment", assessmentCodeName(evidence.assessment.code));
        appendStringField(event, "output", output.empty() ? std::string() : pathToUtf8(output));
        emitEvent(event);
        return;
    }
    const std::string line = "drive=" + std::to_string(drive) +
                             " ata_status=" + healthQueryStatusName(snapshot.ataQueryStatus) +
                             " nvme_status=" + healthQueryStatusName(snapshot.nvmeQueryStatus) +
                             " assessment=" + assessmentCodeName(evidence.assessment.code) + "\n";
    writeStandardOutput(line);
}

int runDriveHealth(const Args& args, const DriveHealthServices& services) {
    const DriveHealthOptions options = parseDriveHealthOptions(args);
    // An absent drive is not a drive with I/O errors: the user mistyped the number.
    if (!services.driveExists(options.drive)) {
        throw ToolError("drive " + std::to_string(options.drive) + " not found");
    }
    DriveHealthEvidence evidence;
    for (const DriveInfo& drive : services.enumerateDrives()) {
        if (drive.number == options.drive) {
            evidence.mediaKind = drive.mediaKind;
            evidence.bus = drive.bus;
            break;
        }
    }
    evidence.before = services.queryDriveHealth(static_cast<std::uint32_t>(options.drive), driveHealthQueryTimeoutMs);
    evidence.assessment = summarizeDriveHealth(evidence);
    std::filesystem::path output;
    if (options.outDirectory) {
        ensureDirectory(*options.outDirectory);
        writeDriveHealthFile(*options.outDirectory, evidence);
        output = *options.outDirectory / driveHealthFileName;
    }
    writeDriveHealthReport(options.drive, evidence, output);
    return 0;
}

int cmdDriveHealth(const Args& args) {
    DriveHealthServices services;
    services.driveExists = [](std::int32_t number) {
        if (!isListableDriveNumber(number)) return false;
        return number >= opticalDriveBase || !driveDevicePath(number).empty();
    };
    services.enumerateDrives = [] { return enumerateDrives(); };
    services.queryDriveHealth = [](std::uint32_t number, std::int32_t timeoutMs) {
        return queryDriveHealth(number, timeoutMs);
    };
    return runDriveHealth(args, services);
}

}  // namespace ovl
