#include "commands/elevation_exemptions.h"

#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "capture/journal/journal_reader.h"
#include "commands/archive_option_parser.h"
#include "commands/mount.h"
#include "core/paths.h"

namespace ovl::commands {

void archivePrecheck(const Args& args) {
    bool sourceNamed = false;
    const capture::ArchiveOptions options = parseArchiveOptions(args, sourceNamed);
    capture::validateArchiveOptions(options);
    // An option without the one it needs is a fault of the command line too, reported before
    // rights are asked for.
    requireArchiveCompanions(options, sourceNamed);
}

void mountPrecheck(const Args& args) { archive::readCheckedManifest(checkMountArguments(args).archiveDir); }

bool archiveRunsUnelevated(const Args& args) {
    bool sourceNamed = false;
    return !parseArchiveOptions(args, sourceNamed).source_image.empty();
}

bool resumeRunsUnelevated(const Args& args) {
    // Without a folder there is nothing to run elevated: the command answers with its usage.
    if (args.size() < 3) return true;
    try {
        return capture::readCaptureJournal(core::folderPathFromUtf8(args[2])).source.bus_type == "ImageFile";
    } catch (const ToolError&) {
        return true;
    }
}

}  // namespace ovl::commands
