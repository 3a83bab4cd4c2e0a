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

namespace ovl::archive {

struct ArchiveOwners {
    unsigned self = 0;               // the account running the command
    std::optional<unsigned> folder;  // the archive folder's owner, when its status could be read

    bool counts(unsigned account) const { return account == 0 || account == self || account == folder; }
};

// The owners as they stand now.
ArchiveOwners archiveOwnersOf(const std::filesystem::path& archiveDir);

}  // namespace ovl::archive
