#include "commands/archive_command.h"

#include "commands/archive_option_parser.h"
#include "core/tool_error.h"

namespace ovl {

int cmdArchive(const Args& args) {
    bool sourceNamed = false;
    const ArchiveOptions options = parseArchiveOptions(args, sourceNamed);
    validateArchiveOptions(options);
    // The options are accepted; the capture run itself is not part of this build yet, and a
    // capture must never appear to have happened when it did not.
    throw ToolError("archive capture is not available in this build");
}

}  // namespace ovl
