// The list-files and search commands: the file lists that archives carry, shown without reading
// any image; search looks through every archive under some folders and names which archive,
// and which copies of it, hold each file found.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "list-files <archive-dir>": every listed file; returns 1 when the list is partial, else 0.
int cmdListFiles(const Args& args);

// "search --root <folder>... --query <text> [--path|--sha256]" returns 0, also when nothing
// matched.
int cmdSearch(const Args& args);

// The option words search accepts, read from the table its parser uses.
std::vector<std::string_view> searchOptionWords();

}  // namespace ovl::commands
