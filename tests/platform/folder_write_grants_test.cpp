// Who a folder lets add entries: the permission bits, amended by the access ACL the kernel
// enforces, and the accounts of a group as the account databases tell them.
#include "platform/folder_write_grants.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/group_members.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};

// The xattr value as the kernel stores it: version 2, then each entry, little-endian.
std::string aclValue(const std::vector<AclEntry>& entries) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return bytes;
}

constexpr std::uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;

TEST(FolderWriteGrants, TheAccessAclGrantsWriteOnlyUnderItsMask) {
    // (what the ACL holds; what it grants: owning group, named users, named groups)
    const struct {
        const char* what;
        std::vector<AclEntry> acl;
        bool groupWrites;
        std::vector<unsigned> users;
        std::vector<unsigned> groups;
    } cases[] = {
        {"a named user and group that may write",
         {{kUserObject, 7, kNoId},
          {kUser, 7, 1001},
          {kGroupObject, 5, kNoId},
          {kGroup, 3, 2002},
          {kMask, 7, kNoId},
          {kOther, 5, kNoId}},
         false,
         {1001},
         {2002}},
        {"a mask without write takes it from everyone in the group class",
         {{kUserObject, 7, kNoId},
          {kUser, 7, 1001},
          {kGroupObject, 7, kNoId},
          {kGroup, 7, 2002},
          {kMask, 5, kNoId},
          {kOther, 5, kNoId}},
         false,
         {},
         {}},
        {"entries that may only read",
         {{kUserObject, 7, kNoId}, {kUser, 5, 1001}, {kGroupObject, 7, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}},
         true,
         {},
         {}},
    };
    for (const auto& c : cases) {
        // The permission bits' group class shows the mask (write): the ACL says who it is for.
        FolderWriteGrants grants{0, 0, true, true, false, {}, {}};
        ASSERT_TRUE(applyAccessAcl(aclValue(c.acl), grants)) << c.what;
        EXPECT_EQ(grants.groupWrites, c.groupWrites) << c.what;
        EXPECT_EQ(grants.users, c.users) << c.what;
        EXPECT_EQ(grants.groups, c.groups) << c.what;
        EXPECT_FALSE(grants.othersWrite) << c.what;
    }
    FolderWriteGrants untouched{0, 0, true, false, false, {}, {}};
    EXPECT_FALSE(applyAccessAcl(aclValue({{kUserObject, 7, kNoId}}).substr(0, 7), untouched));
    EXPECT_FALSE(applyAccessAcl(aclValue({{0x40, 7, kNoId}}), untouched));
    EXPECT_FALSE(untouched.groupWrites);
}

TEST(FolderWriteGrants, AFoldersBitsAndItsAclAreRead) {
    test::TempDir dir;
    const std::filesystem::path folder = dir.path() / "f";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    FolderWriteGrants grants;
    ASSERT_EQ(folderWriteGrants(folder, grants), 0);
    EXPECT_EQ(grants.owner, ::geteuid());
    EXPECT_TRUE(grants.ownerWrites);
    EXPECT_TRUE(grants.groupWrites);
    EXPECT_TRUE(grants.othersWrite);
    EXPECT_TRUE(grants.users.empty());

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string acl = aclValue(
        {{kUserObject, 7, kNoId}, {kUser, 7, 4242}, {kGroupObject, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
    if (::setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "this file system keeps no ACLs: " << errno;
    }
    ASSERT_EQ(folderWriteGrants(folder, grants), 0);
    EXPECT_FALSE(grants.groupWrites);
    EXPECT_FALSE(grants.othersWrite);
    EXPECT_EQ(grants.users, std::vector<unsigned>{4242});
}

// Root's group holds root alone here; nobody's group holds nobody (whose primary group it is).
TEST(GroupMembers, ListedMembersAndThoseWhosePrimaryGroupItIs) {
    std::vector<unsigned> accounts;
    ASSERT_EQ(groupMemberAccounts(0, accounts), 0);
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), 0u), accounts.end());
    ASSERT_EQ(groupMemberAccounts(65534, accounts), 0);
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), 65534u), accounts.end());
    EXPECT_EQ(groupMemberAccounts(0x7ffffff0u, accounts), ENOENT);
}

}  // namespace
}  // namespace ovl::platform
