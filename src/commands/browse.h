// The browse command: the volumes of an archive's image, or the entries of one directory of one
// volume, read through the archive's chunks and the filesystem readers. It parses untrusted
// images, so it refuses to run as root.
#pragma once

#include "commands/options.h"

namespace ovl {

// "browse <archive-dir> [--volume N] [--path <folder>]"; returns 0, throws ToolError.
int cmdBrowse(const Args& args);

}  // namespace ovl
