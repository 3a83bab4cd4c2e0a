/*
 * Turns the command line into either an interactive setup, when no source was named, or a
 * validated capture whose directory is reported as a porcelain event. Failures leave as
 * exceptions, so the event appears only after startArchive has returned.
 */
#include "commands/archive_command.h"

#include "base/tool_error.h"
#include "capture/archive_start.h"
#include "commands/archive_option_parser.h"
#include "commands/interactive_setup.h"
#include "core/paths.h"
#include "core/porcelain.h"

namespace ovl::commands {

int cmdArchive(const Args& args) {
    bool sourceNamed = false;
    capture::ArchiveOptions options = parseArchiveOptions(args, sourceNamed);
    // Passes at once without a source, so the interactive branch is still reached.
    requireArchiveCompanions(options, sourceNamed);
    if (!sourceNamed) return runInteractiveMode(options);
    capture::validateArchiveOptions(options);

    const std::filesystem::path archiveDir = capture::startArchive(options);
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "archive");
        core::appendStringField(event, "archive_dir", core::pathToUtf8(archiveDir));
        core::emitEvent(event);
    }
    return 0;
}

}  // namespace ovl::commands
