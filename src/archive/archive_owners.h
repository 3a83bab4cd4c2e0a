// The accounts whose files an archive may take for its own when its checksum list is rebuilt.
// Where the archive folder lets others add files (a sticky folder open to all), another account's
// file there is no part of the archive: its owner could change it whenever they liked and make
// the archive fail. The accounts that count may change the archive anyway: root, the account
// running the command, the archive folder's owner, and the owner of its "manifest.toml", whose
// owner every file a command writes in the archive takes (core/inherited_ownership.h).
#pragma once

#include <filesystem>
#include <optional>

namespace ovl::archive {

struct ArchiveOwners {
    unsigned self = 0;                 // the account running the command
    std::optional<unsigned> folder;    // the archive folder's owner, when its status could be read
    std::optional<unsigned> manifest;  // the owner of a regular "manifest.toml" at the archive's top

    bool counts(unsigned account) const {
        return account == 0 || account == self || account == folder || account == manifest;
    }
};

// The owners as they stand now; no link is followed below the archive folder.
ArchiveOwners archiveOwnersOf(const std::filesystem::path& archiveDir);

}  // namespace ovl::archive
