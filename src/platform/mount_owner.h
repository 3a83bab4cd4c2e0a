// Whether the files of a folder belong to its mount rather than to whoever made them.
#pragma once

#include <filesystem>

namespace ovl::platform {

// True when the folder (links followed outside a boundary, none inside one) lies on a mount whose
// filesystem records no owners (filesystemRecordsNoOwners): every file there, made by any
// account, is the mount's owner's. False when the folder or its mount cannot be found.
bool filesTakeTheMountsOwner(const std::filesystem::path& folder);

}  // namespace ovl::platform
