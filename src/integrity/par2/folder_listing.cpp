/*
 * Passes the folder to platform::listFolder and returns its error code unchanged, with no link
 * test of its own here.
 */
#include "integrity/par2/folder_listing.h"

#include "core/paths.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity::par2 {

int listFolderRefusingLinks(const std::filesystem::path& folder, std::vector<std::string>& names) {
    const int error = platform::listFolder(folder, names);
    return error;
}

}  // namespace ovl::integrity::par2
