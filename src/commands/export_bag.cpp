/*
 * Turns the two folder arguments into a bag export and reports what was written, first as a log
 * message and then as either a porcelain event or one line of key=value pairs. Failures travel as
 * exceptions from the parsing or the export, so reaching the report means the export returned
 * normally.
 */
#include "commands/export_bag.h"

#include <cstdio>

#include "archive/bag_export.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"

namespace ovl::commands {

int cmdExportBag(const Args& args) {
    // Must come before args[2] and args[3] are indexed, since it checks that both folders were
    // given.
    parsePositionals(args, 2, "export-bag requires <archive-dir> and <bag-dir>");
    const auto archiveDir = folderArgument(args[2]);
    const auto bagDir = folderArgument(args[3]);
    const archive::BagExportResult result = archive::exportBag(archiveDir, bagDir);

    // Taken from the result, not from the argument, so the reports name the folder the export says
    // it wrote.
    const std::string bagText = core::pathToUtf8(result.bagDir);
    core::logInfo("Wrote bag: " + bagText + " (" + std::to_string(result.payloadFiles) + " files, " +
                  core::formatByteSize(result.payloadBytes) + ")");
    if (core::porcelainMode()) {
        std::string e = core::beginEvent("result");
        core::appendStringField(e, "cmd", "export-bag");
        core::appendStringField(e, "archive", core::pathToUtf8(archiveDir));
        core::appendStringField(e, "bag", bagText);
        core::appendUnsignedField(e, "payload_files", result.payloadFiles);
        core::appendUnsignedField(e, "payload_bytes", result.payloadBytes);
        core::emitEvent(e);
    } else {
        // Escaping keeps the record on one line: a folder name containing a newline would
        // otherwise split it in two.
        const std::string line = "bag=" + core::escapeControlCharacters(bagText) +
                                 " payload_files=" + std::to_string(result.payloadFiles) +
                                 " payload_bytes=" + std::to_string(result.payloadBytes) + "\n";
        core::writeStandardOutput(line);
    }
    return 0;
}

}  // namespace ovl::commands
