#include "commands/archive_command.h"

#include "capture/archive_start.h"
#include "commands/archive_option_parser.h"
#include "commands/interactive_setup.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "base/tool_error.h"

namespace ovl {

int cmdArchive(const Args& args) {
    bool sourceNamed = false;
    ArchiveOptions options = parseArchiveOptions(args, sourceNamed);
    if (!sourceNamed) return runInteractiveMode(options);
    if (options.out_dir.empty()) throw ToolError("--out is required when using --drive");
    validateArchiveOptions(options);

    const std::filesystem::path archiveDir = startArchive(options);
    if (porcelainMode()) {
        std::string event = beginEvent("result");
        appendStringField(event, "cmd", "archive");
        appendStringField(event, "archive_dir", pathToUtf8(archiveDir));
        emitEvent(event);
    }
    return 0;
}

}  // namespace ovl
