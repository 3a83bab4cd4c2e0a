// The accounts of a group, as the system's account databases tell them.
#pragma once

#include <vector>

namespace ovl::platform {

// Every account in the group `group`: those it lists as members and those whose primary group it
// is, each once. 0, ENOENT when the database has no such group, or the errno of a failed lookup.
int groupMemberAccounts(unsigned group, std::vector<unsigned>& accounts);

}  // namespace ovl::platform
