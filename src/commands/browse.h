// The browse and extract-files commands: the volumes of an archive's image, the entries of one
// directory of one volume, or a copy of a file or folder of one volume in a new folder, read
// through the archive's chunks and the filesystem readers. They parse untrusted images, so they
// refuse to run as root.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "browse <archive-dir> [--volume N] [--path <folder>]" returns 0; with `extract`,
// "extract-files <archive-dir> <new-output-dir> --volume N --path <file-or-folder>" returns 0,
// or 2 when a file or stream could not be read whole. Failures throw ToolError.
int cmdBrowse(const Args& args, bool extract);

// The option words browse and extract-files accept, read from the table their parser uses.
std::vector<std::string_view> browseOptionWords();

}  // namespace ovl::commands
