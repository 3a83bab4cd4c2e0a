// The archive command's option words, read into an ArchiveOptions. Used by the archive handler
// and by the dispatcher before it asks for elevation.
#pragma once

#include <string_view>
#include <vector>

#include "capture/options/archive_options.h"
#include "commands/options.h"

namespace ovl::commands {

// Reads the options from index 2 on into a default ArchiveOptions. `sourceNamed` is set when
// --drive or --from-image named a source. Throws ToolError: "unknown argument: " + word,
// "missing value for " + option, "invalid integer for " + option + ": " + value, and the
// messages of the mode words and ranges ("--frame-span-mib " + value + " is out of range: it
// must be 0 (one frame per chunk) or a number of MiB from 1 to 2147483647, and not above the
// chunk size").
capture::ArchiveOptions parseArchiveOptions(const Args& args, bool& sourceNamed);

// The options that need another: a source named by --drive or --from-image needs its
// destination, "--out is required when using --drive" for either. Throws ToolError. (A ddrescue
// map without an image is not refused: the capture ignores it.)
void requireArchiveCompanions(const capture::ArchiveOptions& options, bool sourceNamed);

// The option words the archive command accepts: every word of the capture's option table.
std::vector<std::string_view> archiveOptionWords();

}  // namespace ovl::commands
