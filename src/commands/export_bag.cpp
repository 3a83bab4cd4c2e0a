#include "commands/export_bag.h"

#include <cstdio>

#include "archive/bag_export.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "base/tool_error.h"

namespace ovl {

int cmdExportBag(const Args& args) {
    if (args.size() < 4) throw ToolError("export-bag requires <archive-dir> and <bag-dir>");
    parseNoOptions(args, 4);
    const auto archiveDir = pathFromUtf8(args[2]);
    const auto bagDir = pathFromUtf8(args[3]);
    const BagExportResult result = exportBag(archiveDir, bagDir);

    const std::string bagText = pathToUtf8(result.bagDir);
    logInfo("Wrote bag: " + bagText + " (" + std::to_string(result.payloadFiles) + " files, " +
            formatByteSize(result.payloadBytes) + ")");
    if (porcelainMode()) {
        std::string e = beginEvent("result");
        appendStringField(e, "cmd", "export-bag");
        appendStringField(e, "archive", pathToUtf8(archiveDir));
        appendStringField(e, "bag", bagText);
        appendUnsignedField(e, "payload_files", result.payloadFiles);
        appendUnsignedField(e, "payload_bytes", result.payloadBytes);
        emitEvent(e);
    } else {
        const std::string line = "bag=" + bagText + " payload_files=" + std::to_string(result.payloadFiles) +
                                 " payload_bytes=" + std::to_string(result.payloadBytes) + "\n";
        writeStandardOutput(line);
    }
    return 0;
}

}  // namespace ovl
