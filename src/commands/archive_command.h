// The archive command: capture a drive or an image file into a new archive directory.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "archive --drive N --out <dir> [options]" or "archive --from-image <file> --out <dir> ...".
// Parses and validates the options; throws ToolError.
int cmdArchive(const Args& args);

}  // namespace ovl::commands
