#include "commands/report.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "archive/archive_folder_check.h"
#include "archive/archive_manifest.h"
#include "archive/archive_path_rules.h"
#include "archive/html_report.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/atomic_file.h"
#include "core/console_output.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "platform/folder_boundary.h"

namespace ovl::commands {

namespace {

struct ReportOptions {
    std::optional<std::filesystem::path> out;
};

constexpr CommandOption<ReportOptions> kReportOptions[] = {
    {"--out", &ReportOptions::out},
};

}  // namespace

int cmdReport(const Args& args) {
    ReportOptions options;
    parsePositionalsAndOptions(args, 1, kReportOptions, "report requires an archive directory", options);
    const std::filesystem::path dir = folderArgument(args[2]);
    const std::optional<std::filesystem::path>& out = options.out;
    const std::string dirText = core::pathToUtf8(dir);
    archive::requireArchiveFolder(dir, archive::MissingManifest::notCompleted);
    const archive::ArchiveManifest manifest = archive::readCheckedManifest(dir);
    const std::filesystem::path target =
        out ? *out : std::filesystem::current_path() / archive::defaultReportFileName(manifest);
    // A bare file name is meant in the current folder; the atomic writer needs its folder named.
    const std::filesystem::path writeTo = target.has_parent_path() ? target : std::filesystem::path(".") / target;
    // A reading command leaves the archive as it found it: a page inside it would be a file its
    // checksum list does not know. Named before the folder's own checks, which refuse a page
    // inside any other archive.
    if (archive::isPathInside(writeTo, dir)) {
        throw ToolError("report file lies inside the archive directory: " + core::pathToUtf8(target));
    }
    core::requireOutputFolder(writeTo, "the report");
    // The page replaces a file of that name, never a folder or a device: the rename that puts it
    // in place would take the name from whatever stands there.
    platform::FileStatus existing;
    if (platform::fileStatus(writeTo, existing) != 0) existing = {};
    if (existing.kind == platform::FileStatus::Kind::folder) {
        throw ToolError("cannot write the report " + core::pathToUtf8(target) + ": it is a folder");
    }
    if (existing.kind == platform::FileStatus::Kind::other) {
        throw ToolError("cannot write the report " + core::pathToUtf8(target) + ": it is not a regular file");
    }
    // The label names the page, so that a folder it cannot be written in is named too.
    core::writeStringAtomically(writeTo, archive::renderHtmlSummary(manifest),
                                "archive report " + core::pathToUtf8(target));

    const std::string targetText = core::pathToUtf8(target);
    if (core::porcelainMode()) {
        std::string e = core::beginEvent("result");
        core::appendStringField(e, "cmd", "report");
        core::appendStringField(e, "archive", dirText);
        core::appendStringField(e, "report", targetText);
        core::emitEvent(e);
    } else {
        // A result line, so the path is shown as the log shows one: stray bytes as \xNN.
        const std::string line = "report=" + core::escapeControlCharacters(targetText) + "\n";
        core::writeStandardOutput(line);
    }
    return 0;
}

std::vector<std::string_view> reportOptionWords() { return optionWords(kReportOptions); }

}  // namespace ovl::commands
