#include "commands/inspect.h"

#include <string>

#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/atomic_file.h"
#include "core/console_output.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"
#include "platform/known_folders.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_inspection.h"
#include "sources/raw_disk_reader.h"

namespace ovl::commands {
namespace {

constexpr const char* requiresDrive = "inspect requires --drive N";

// The report is written beside the name, below the folder's descriptor, and renamed over it, so
// that nothing is ever written through a link standing there, even one put there meanwhile; a
// link found there is refused, since the user named a file.
void writeUserNamedReport(const std::filesystem::path& path, const std::string& report) {
    const std::string shown = core::pathToUtf8(path);
    // A bare file name is meant in the current folder; the atomic writer needs its folder named.
    const std::filesystem::path writeTo = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    // The folder is reached as the user typed it, once; the report is made below it.
    const platform::FolderBoundary folder(writeTo.parent_path());
    if (folder.error() != 0) throw ToolError("failed to open inspect output file: " + shown);
    platform::FileStatus existing;
    if (platform::fileStatus(writeTo, existing) == 0 && existing.kind == platform::FileStatus::Kind::link) {
        throw ToolError("failed to open inspect output file: " + shown +
                        ": a symbolic link stands at that name, and it is never followed");
    }
    if (existing.kind == platform::FileStatus::Kind::folder) {
        throw ToolError("failed to open inspect output file: " + shown + ": it is a folder");
    }
    core::writeStringAtomically(writeTo, report, "inspect report " + shown);
}

void writeSharedFolderReport(const std::filesystem::path& path, const std::string& report) {
    // A report left by an earlier run is removed (a link is removed, never followed) and the
    // name created exclusively; a name held by someone else makes the create fail.
    platform::removeFile(path);
    platform::FileHandle file;
    if (platform::createExclusive(path, file) != 0) {
        throw ToolError("failed to open inspect output file: " + core::pathToUtf8(path));
    }
    if (platform::writeAll(file.get(), report.data(), report.size(), std::size_t(1) << 30) != 0 || file.close() != 0) {
        throw ToolError("failed to write inspect report: " + core::pathToUtf8(path));
    }
}

constexpr CommandOption<InspectOptions> kInspectOptions[] = {
    {"--drive", &InspectOptions::drive},
    {"--out", &InspectOptions::out},
    {"--spot-check", &InspectOptions::spotCheck},
    {"--tail", &InspectOptions::tail},
};

}  // namespace

InspectOptions parseInspectOptions(const Args& args) {
    if (args.size() <= 2) throw ToolError(requiresDrive);
    InspectOptions options;
    parseCommandOptions(args, 2, kInspectOptions, options);
    if (options.drive < 0) throw ToolError(requiresDrive);
    return options;
}

std::filesystem::path defaultInspectReportPath(std::int32_t drive) {
    return platform::temporaryDirectory() / ("ostrandvale-cli-inspect-" + std::to_string(drive) + ".txt");
}

void writeInspectReport(const std::filesystem::path& path, const std::string& report, bool userNamed) {
    if (userNamed) {
        writeUserNamedReport(path, report);
    } else {
        writeSharedFolderReport(path, report);
    }
}

int cmdInspect(const Args& args) {
    const InspectOptions options = parseInspectOptions(args);
    const std::filesystem::path path = options.out ? *options.out : defaultInspectReportPath(options.drive);
    // A report inside an archive would be a file its checksum list does not know.
    if (options.out) core::refuseOutputInsideArchive(*options.out, "--out");

    sources::DriveInfo info;
    bool found = false;
    for (const sources::DriveInfo& drive : sources::enumerateDrives()) {
        if (drive.number == options.drive) {
            info = drive;
            found = true;
            break;
        }
    }
    if (!found) throw ToolError("drive " + std::to_string(options.drive) + " not found");

    sources::RawDiskReader reader(info.devicePath, info.sectorSize, info.size, sources::rawBlockTimeoutMs,
                                  sources::rawSectorTimeoutMs);
    const std::string report = sources::buildInspectionReport(info, reader, options.spotCheck, options.tail);
    if (!core::porcelainMode()) core::writeStandardOutput(report);
    writeInspectReport(path, report, options.out.has_value());
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "inspect");
        core::appendIntField(event, "drive", options.drive);
        core::appendStringField(event, "report", core::pathToUtf8(path));
        core::emitEvent(event);
    } else {
        core::writeStandardOutput("\nReport written to: " + core::escapeControlCharacters(core::pathToUtf8(path)) +
                                  "\n");
    }
    return 0;
}

std::vector<std::string_view> inspectOptionWords() { return optionWords(kInspectOptions); }

}  // namespace ovl::commands
