// The names of the folders a parent hands its child open. A child that may not pass the folders
// above an archive reaches it as /proc/self/fd/N (ChildFolder), which means nothing to the user:
// the parent sends the folder's name as the user gave it along, and the child's log lines show
// that name wherever the descriptor's path stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovl::core {

// Parent: adds to a child's environment entries ("NAME=value") that the folder reached through
// `descriptor` is named `name`.
void addHandedFolderName(std::vector<std::string>& environment, int descriptor, std::string_view name);

// Child: takes the names its parent sent from the environment (so that its own children do not
// inherit them). Called once, before anything is logged and before any thread starts.
void adoptHandedFolderNames();

// The text with each handed folder's path (/proc/self/fd/N, where it stands whole) replaced by
// the folder's name; the text as it is when this process was handed none.
std::string showHandedFolderNames(std::string_view text);

}  // namespace ovl::core
