#include "archive/archive_owners.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process_id.h"

namespace ovl::archive {
namespace {

TEST(ArchiveChangers, RootTheOwnerOrAWriterOfAMountThatOwnsEveryFile) {
    constexpr unsigned kOwner = 1000;
    constexpr unsigned kColleague = 1001;
    struct Case {
        unsigned account;
        std::optional<unsigned> newFileOwner;  // whose a file the account makes in the folder is
        bool allowed;
    };
    const Case cases[] = {
        {0, std::nullopt, true},            // root, whose files the command gives the owner
        {kOwner, kOwner, true},             // the owner
        {kColleague, kColleague, false},    // a colleague a group folder lets write: its files stay its own
        {kColleague, std::nullopt, false},  // and one it does not
        {kColleague, kOwner, true},         // FAT, exFAT, ntfs-3g, a share: what it writes is the owner's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mayChangeArchive(c.account, kOwner, c.newFileOwner), c.allowed)
            << c.account << " " << (c.newFileOwner ? std::to_string(*c.newFileOwner) : "none");
    }
    EXPECT_EQ(changeRefusal("/srv/share/archive", kOwner),
              "only the archive's owner, " + platform::accountName(kOwner) + ", or root may change /srv/share/archive");
    EXPECT_EQ(changeRefusal("/srv/archive", 0), "only root may change /srv/archive");
}

}  // namespace
}  // namespace ovl::archive
