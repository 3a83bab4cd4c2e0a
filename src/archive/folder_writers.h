// Whether only the accounts that count (archive_owners.h) may create or rename an entry in a
// folder of an archive. Who owns a file cannot tell who put it where it is: anyone may rename
// root's file into a folder they may write. The folder's permissions, which the kernel enforces,
// can: its owner's, its owning group's and everyone else's write bits, and the named users and
// groups of its access ACL.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "archive/archive_owners.h"
#include "platform/folder_write_grants.h"

namespace ovl::archive {

// The accounts of a group; false when they cannot be learnt.
using GroupAccounts = std::function<bool(unsigned group, std::vector<unsigned>& accounts)>;

// The rule: no write for others; the owner's, each named user's and each group's write only for
// accounts that count. A group counts when it has at least one known account and every one
// counts: a group no account is listed in may still be held by a process (a service given it as
// a supplementary group, a session opened before its account left the group), whoever runs it.
bool closedToOthers(const platform::FolderWriteGrants& grants, const ArchiveOwners& owners,
                    const GroupAccounts& groupAccounts);

// The rule for the folders of one archive, each folder and each group looked up once in the
// system's account databases.
class FolderWriters {
public:
    explicit FolderWriters(ArchiveOwners owners) : owners_(owners) {}

    // False also when the folder's grants or a group's accounts cannot be read: nothing then shows
    // that others may not write there.
    bool closedToOthers(const std::filesystem::path& folder);

private:
    bool groupAccounts(unsigned group, std::vector<unsigned>& accounts);

    ArchiveOwners owners_;
    std::map<std::filesystem::path, bool> folders_;
    std::map<unsigned, std::optional<std::vector<unsigned>>> groups_;
};

}  // namespace ovl::archive
