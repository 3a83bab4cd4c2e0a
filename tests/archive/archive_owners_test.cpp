#include "archive/archive_owners.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process_id.h"

namespace ovl::archive {
namespace {

TEST(ArchiveChangers, RootTheOwnerOrAWriterOfAMountThatOwnsEveryFile) {
    constexpr unsigned kOwner = 1000;
    constexpr unsigned kColleague = 1001;
    struct Case {
        unsigned account;
        bool ownerlessMount;
        bool mayWrite;
        bool allowed;
    };
    const Case cases[] = {
        {0, false, false, true},            // root, whose files the command gives the owner
        {kOwner, false, true, true},        // the owner
        {kColleague, false, true, false},   // a colleague a group folder lets write: its files stay its own
        {kColleague, false, false, false},  // and one it does not
        {kColleague, true, true, true},     // FAT, exFAT, ntfs-3g: what it writes is the mount owner's
        {kColleague, true, false, false},   // there, one that may not write
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mayChangeArchive(c.account, kOwner, c.ownerlessMount, c.mayWrite), c.allowed)
            << c.account << " " << c.ownerlessMount << " " << c.mayWrite;
    }
    EXPECT_EQ(changeRefusal("/srv/share/archive", kOwner),
              "only the archive's owner, " + platform::accountName(kOwner) + ", or root may change /srv/share/archive");
    EXPECT_EQ(changeRefusal("/srv/archive", 0), "only root may change /srv/archive");
}

}  // namespace
}  // namespace ovl::archive
