/*
 * Decides whether a folder's write permissions leave it open to accounts that do not count. The
 * member function reads the folder's grants and hands them to the free function of the same name,
 * which asks for a group's accounts through a callback. Both answers are kept for the object's
 * life, so a later change of permissions or membership is not seen.
 */
#include "archive/folder_writers.h"

#include <algorithm>
#include <vector>

#include "platform/group_members.h"

namespace ovl::archive {

bool closedToOthers(const platform::FolderWriteGrants& grants, const ArchiveOwners& owners,
                    const GroupAccounts& groupAccounts) {
    const auto counts = [&owners](unsigned account) { return owners.counts(account); };
    const auto groupCounts = [&](unsigned group) {
        std::vector<unsigned> accounts;
        // One account that does not count fails the whole group. The test for an empty list is
        // needed because all_of is true for one.
        return groupAccounts(group, accounts) && !accounts.empty() &&
               std::all_of(accounts.begin(), accounts.end(), counts);
    };
    if (grants.othersWrite) return false;
    if (grants.ownerWrites && !owners.counts(grants.owner)) return false;
    if (grants.groupWrites && !groupCounts(grants.group)) return false;
    return std::all_of(grants.users.begin(), grants.users.end(), counts) &&
           std::all_of(grants.groups.begin(), grants.groups.end(), groupCounts);
}

bool FolderWriters::closedToOthers(const std::filesystem::path& folder) {
    const auto known = folders_.find(folder);
    if (known != folders_.end()) return known->second;
    platform::FolderWriteGrants grants;
    const bool closed =
        platform::folderWriteGrants(folder, grants) == 0 &&
        archive::closedToOthers(grants, owners_, [this](unsigned group, std::vector<unsigned>& accounts) {
            return groupAccounts(group, accounts);
        });
    folders_.emplace(folder, closed);
    return closed;
}

bool FolderWriters::groupAccounts(unsigned group, std::vector<unsigned>& accounts) {
    auto known = groups_.find(group);
    if (known == groups_.end()) {
        std::vector<unsigned> found;
        std::optional<std::vector<unsigned>> entry;
        // A failed lookup is kept as an empty optional, which tells it from a group without
        // accounts and stops a second try.
        if (platform::groupMemberAccounts(group, found) == 0) entry = std::move(found);
        known = groups_.emplace(group, std::move(entry)).first;
    }
    if (!known->second) return false;
    accounts = *known->second;
    return true;
}

}  // namespace ovl::archive
