// Who a folder lets create, remove or rename entries in it: its permission bits and its POSIX
// access ACL, as the kernel enforces them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace ovl::platform {

struct FolderWriteGrants {
    unsigned owner = 0;
    unsigned group = 0;
    bool ownerWrites = false;
    bool groupWrites = false;  // the owning group, under the ACL's mask when there is one
    bool othersWrite = false;
    std::vector<unsigned> users;   // named ACL users that may write, under the mask
    std::vector<unsigned> groups;  // named ACL groups that may write, under the mask
};

// Of the folder at the path, no link followed inside a boundary; 0 or the errno of the failed
// call (a file system without ACLs has only its permission bits).
int folderWriteGrants(const std::filesystem::path& folder, FolderWriteGrants& out);

// Amends `grants`, filled from the permission bits, with the "system.posix_acl_access" value
// `acl`: the owning group and the named entries write only where their entry and the mask both
// grant it. False when the value is malformed (then `grants` is left as it was).
bool applyAccessAcl(std::string_view acl, FolderWriteGrants& grants);

}  // namespace ovl::platform
