/*
 * Reads one snapshot of a drive's health, has it assessed, and reports the outcome as a porcelain
 * event or a single text line. Control runs from the parsed options through the refusals, then the
 * query and assessment, then the optional file, and last the report. One evidence object is filled
 * step by step along that path, so the order of the steps matters. The system is reached through a
 * set of replaceable functions, which the command's entry point binds to the real ones.
 */
#include "commands/drive_health.h"

#include <cstdio>
#include <string>

#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/archive_folder_marker.h"
#include "core/atomic_file.h"
#include "core/console_output.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_health_assessment.h"
#include "sources/drive_health_file.h"
#include "sources/drive_health_query.h"

namespace ovl::commands {

namespace {

// Both the parser and driveHealthOptionWords read this table, so a row added here reaches the two
// together.
constexpr CommandOption<DriveHealthOptions> kDriveHealthOptions[] = {
    {"--drive", &DriveHealthOptions::drive},
    {"--out", FolderValue{&DriveHealthOptions::outDirectory}},
};

}  // namespace

DriveHealthOptions parseDriveHealthOptions(const Args& args) {
    DriveHealthOptions options;
    parseCommandOptions(args, 2, kDriveHealthOptions, options);
    // The default -1 stands for no --drive; a given negative number is refused the same way.
    if (options.drive < 0) throw ToolError("drive-health requires --drive N");
    return options;
}

void writeDriveHealthReport(std::int32_t drive, const sources::DriveHealthEvidence& evidence,
                            const std::filesystem::path& output) {
    // Stands in when the evidence holds no snapshot, so the report shows default values instead of
    // dereferencing nothing. It is a named local because the reference below may bind to it and
    // needs it alive until the function returns.
    const sources::HealthSnapshot empty;
    const sources::HealthSnapshot& snapshot = evidence.before ? *evidence.before : empty;
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "drive-health");
        core::appendIntField(event, "drive", drive);
        core::appendCStringField(event, "ata_status", sources::healthQueryStatusName(snapshot.ataQueryStatus));
        core::appendCStringField(event, "nvme_status", sources::healthQueryStatusName(snapshot.nvmeQueryStatus));
        core::appendBoolField(event, "predict_failure_known", snapshot.predictFailureKnown);
        core::appendBoolField(event, "predict_failure", snapshot.predictFailure);
        core::appendUnsignedField(event, "smart_attributes", snapshot.smartAttributes.size());
        core::appendCStringField(event, "assessment", sources::assessmentCodeName(evidence.assessment.code));
        // The field is written even when no file was, with an empty string, so readers of the
        // event find the same keys either way.
        core::appendStringField(event, "output", output.empty() ? std::string() : core::pathToUtf8(output));
        core::emitEvent(event);
        return;
    }
    // The text line carries less than the event: the failure prediction, the attribute count and
    // the file path appear only in porcelain mode.
    const std::string line = "drive=" + std::to_string(drive) +
                             " ata_status=" + sources::healthQueryStatusName(snapshot.ataQueryStatus) +
                             " nvme_status=" + sources::healthQueryStatusName(snapshot.nvmeQueryStatus) +
                             " assessment=" + sources::assessmentCodeName(evidence.assessment.code) + "\n";
    core::writeStandardOutput(line);
}

int runDriveHealth(const Args& args, const DriveHealthServices& services) {
    const DriveHealthOptions options = parseDriveHealthOptions(args);
    // An absent drive is not a drive with I/O errors: the user mistyped the number.
    if (!services.driveExists(options.drive)) {
        throw ToolError("drive " + std::to_string(options.drive) + " not found");
    }
    // An archive's drive-health.toml is its capture's before-and-after evidence, under its checksum
    // list: one snapshot written there would replace it (or add a file the list does not know).
    if (options.outDirectory && core::holdsArchive(*options.outDirectory)) {
        throw ToolError("--out " + core::pathToUtf8(*options.outDirectory) +
                        " holds an archive, whose files drive-health.toml would change; choose another folder");
    }
    // Nor may it lie deeper inside one: the file would be one the archive's list does not know.
    if (options.outDirectory) core::refuseOutputInsideArchive(*options.outDirectory, "--out");
    sources::DriveHealthEvidence evidence;
    // A drive that enumeration does not list is no error here: the media kind and bus then keep
    // their defaults. This runs before the assessment, which is handed the whole evidence.
    for (const sources::DriveInfo& drive : services.enumerateDrives()) {
        if (drive.number == options.drive) {
            evidence.mediaKind = drive.mediaKind;
            evidence.bus = drive.bus;
            break;
        }
    }
    // The cast cannot wrap, because the parser has already refused negative numbers.
    evidence.before =
        services.queryDriveHealth(static_cast<std::uint32_t>(options.drive), sources::driveHealthQueryTimeoutMs);
    evidence.assessment = sources::summarizeDriveHealth(evidence);
    std::filesystem::path output;
    if (options.outDirectory) {
        // Constructed before the write and held until the block ends, so the file is written while
        // this object exists.
        const core::OutputFolder folder(*options.outDirectory, core::OutputFolder::Existing::neverLinked, "--out");
        sources::writeDriveHealthFile(*options.outDirectory, evidence);
        output = *options.outDirectory / sources::driveHealthFileName;
    }
    // Reporting comes after the write, so if writing throws, no result naming the file is printed.
    // The return value is 0 whatever the assessment says; callers must read the report to learn
    // the drive's condition.
    writeDriveHealthReport(options.drive, evidence, output);
    return 0;
}

int cmdDriveHealth(const Args& args) {
    DriveHealthServices services;
    services.driveExists = [](std::int32_t number) {
        if (!sources::isListableDriveNumber(number)) return false;
        // Numbers from opticalDriveBase upward pass without a path lookup; lower ones count as
        // present only if a device path is found.
        return number >= sources::opticalDriveBase || !sources::driveDevicePath(number).empty();
    };
    services.enumerateDrives = [] { return sources::enumerateDrives(); };
    services.queryDriveHealth = [](std::uint32_t number, std::int32_t timeoutMs) {
        return sources::queryDriveHealth(number, timeoutMs);
    };
    return runDriveHealth(args, services);
}

std::vector<std::string_view> driveHealthOptionWords() { return optionWords(kDriveHealthOptions); }

}  // namespace ovl::commands
