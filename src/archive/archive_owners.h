// The accounts whose files an archive may take for its own when its checksum list is rebuilt.
// Where the archive folder lets others add files (a sticky folder open to all), another account's
// file there is no part of the archive: its owner could change it whenever they liked and make
// the archive fail. The accounts that count may change the archive anyway: root, the account
// running the command and the archive folder's owner. A file's owner is no evidence beyond that:
// another account may own "manifest.toml" (one it put back after it was lost), which makes it
// no owner of the archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovl::archive {

struct ArchiveOwners {
    unsigned self = 0;               // the account running the command
    std::optional<unsigned> folder;  // the archive folder's owner, when its status could be read

    bool counts(unsigned account) const { return account == 0 || account == self || account == folder; }
};

// The owners as they stand now.
ArchiveOwners archiveOwnersOf(const std::filesystem::path& archiveDir);

// ---- Who may change an archive ----
// A command that changes an archive runs only as root or as an account whose new files belong to
// the archive folder's owner: the owner itself, or, where the filesystem gives every file its
// mount's owner (FAT, exFAT, ntfs-3g), anyone who may write in the folder. Another account (a
// colleague a group folder lets write) cannot give what it writes to the owner: the list, the
// status, the index and the sets would become its files, which no later run takes for the
// archive's own, so root's next repair could no longer list the archive.

// The rule: `account` runs the command; `folderOwner` owns the archive folder; `ownerlessMount`
// when its filesystem gives every file the mount's owner; `mayWrite` when `account` may add
// entries to the folder.
bool mayChangeArchive(unsigned account, unsigned folderOwner, bool ownerlessMount, bool mayWrite);

// The sentence that refuses the change: "only the archive's owner, " + the owner's account name
// (else the id) + ", or root may change " + the archive; "only root may change " + the archive
// where root owns it.
std::string changeRefusal(const std::filesystem::path& archiveDir, unsigned folderOwner);

// Throws ToolError with changeRefusal when the running account may not change the archive, for
// every command that writes into an existing archive folder before its first write there. A
// folder whose status cannot be read is left to the command to report.
void requireMayChangeArchive(const std::filesystem::path& archiveDir);

}  // namespace ovl::archive
