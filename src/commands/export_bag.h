// The export-bag command: copies a completed archive into a new BagIt bag.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "export-bag <archive-dir> <bag-dir>"; returns 0, throws ToolError or CancelledError.
int cmdExportBag(const Args& args);

}  // namespace ovl::commands
