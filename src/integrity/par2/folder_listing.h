// The names in a folder of an archive, for the code that looks for set files, temporaries and
// leftovers by name: a folder reached through a planted link is refused, never listed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ovl::integrity::par2 {

// 0 with the names (in no particular order), or the error of a folder that cannot be listed
// (missing, not a folder, unreadable), which callers take as holding nothing of theirs. Throws
// the link refusal for a folder behind a link inside an archive folder's boundary.
int listFolderRefusingLinks(const std::filesystem::path& folder, std::vector<std::string>& names);

}  // namespace ovl::integrity::par2
