#include "archive/folder_writers.h"

#include <algorithm>
#include <vector>

#include "platform/group_members.h"

namespace ovl::archive {

bool closedToOthers(const platform::FolderWriteGrants& grants, const ArchiveOwners& owners,
                    const std::function<bool(unsigned group)>& groupCounts) {
    if (grants.othersWrite) return false;
    if (grants.ownerWrites && !owners.counts(grants.owner)) return false;
    if (grants.groupWrites && !groupCounts(grants.group)) return false;
    const auto counts = [&owners](unsigned account) { return owners.counts(account); };
    return std::all_of(grants.users.begin(), grants.users.end(), counts) &&
           std::all_of(grants.groups.begin(), grants.groups.end(), groupCounts);
}

bool FolderWriters::closedToOthers(const std::filesystem::path& folder) {
    const auto known = folders_.find(folder);
    if (known != folders_.end()) return known->second;
    platform::FolderWriteGrants grants;
    const bool closed = platform::folderWriteGrants(folder, grants) == 0 &&
                        archive::closedToOthers(grants, owners_, [this](unsigned group) { return groupCounts(group); });
    folders_.emplace(folder, closed);
    return closed;
}

bool FolderWriters::groupCounts(unsigned group) {
    const auto known = groups_.find(group);
    if (known != groups_.end()) return known->second;
    std::vector<unsigned> accounts;
    const bool counts =
        platform::groupMemberAccounts(group, accounts) == 0 &&
        std::all_of(accounts.begin(), accounts.end(), [this](unsigned account) { return owners_.counts(account); });
    groups_.emplace(group, counts);
    return counts;
}

}  // namespace ovl::archive
