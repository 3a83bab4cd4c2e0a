// Whose rights the external recovery engine runs with, for each caller and each kind of folder.
#include "integrity/recovery_engine_account.h"

#include <gtest/gtest.h>

namespace ovl::integrity {
namespace {

// Each case gives the caller's uid and two folder records: first the recovery folder, or the
// archive folder again where the layout has no separate one, then the archive folder. A switch to
// the owner is expected just where uid 0 meets folders of one other account that neither the group
// nor others may write.
TEST(RecoveryEngineAccount, RunsOnlyAsTheOneAccountThatMayWriteThere) {
    // The same number fills the first two fields of the nested record, so no case tells them
    // apart. The mode is octal: 0775 adds the group's write bit to 0755, and 0757 adds the one for
    // others.
    const auto folder = [](const char* path, unsigned owner, unsigned mode) {
        return EngineFolder{path, {owner, owner, mode}};
    };
    struct Case {
        const char* name;
        unsigned caller;
        std::vector<EngineFolder> folders;
        bool asOwner;
        // Expected to be 0 whenever asOwner is false, so a 0 here does not mean a switch to root.
        unsigned owner;
        // Empty when the engine may run; a refusal is expected together with asOwner false and
        // owner 0.
        std::string refusal;
    };
    const std::string otherWriters = " may be written by accounts other than its owner";
    // For root, the mode matters just where the folder is someone else's: 0775 passes for owner 0
    // and is refused for owner 1000. For uid 1000, its own folders and root's pass even when
    // anyone may write them, and a third account's folder is refused although its mode is 0755.
    const std::vector<Case> cases = {
        {"root, a user's archive", 0, {folder("/a", 1000, 0755), folder("/a", 1000, 0700)}, true, 1000, ""},
        {"root, root's archive", 0, {folder("/a", 0, 0755), folder("/a", 0, 0755)}, false, 0, ""},
        {"root, a user's old layout", 0, {folder("/a/recovery", 1000, 0755), folder("/a", 1000, 0755)}, true, 1000, ""},
        {"a user, its own archive", 1000, {folder("/a", 1000, 0700), folder("/a", 1000, 0700)}, false, 0, ""},
        {"a user, root's archive", 1000, {folder("/a", 0, 0755), folder("/a", 0, 0755)}, false, 0, ""},
        {"a user, another user's archive",
         1000,
         {folder("/a", 1001, 0755), folder("/a", 1001, 0755)},
         false,
         0,
         "/a belongs to another account (uid 1001); run the command as that account or as root"},
        {"root, a user's folder its group may write",
         0,
         {folder("/a", 1000, 0775), folder("/a", 1000, 0775)},
         false,
         0,
         "/a" + otherWriters},
        {"root, its own folder its group may write", 0, {folder("/a", 0, 0775), folder("/a", 0, 0775)}, false, 0, ""},
        {"a user, its own folder under umask 002",
         1000,
         {folder("/a", 1000, 0775), folder("/a", 1000, 0775)},
         false,
         0,
         ""},
        {"root, a folder anyone may write",
         0,
         {folder("/a", 1000, 0757), folder("/a", 1000, 0757)},
         false,
         0,
         "/a" + otherWriters},
        {"a user, its own sticky folder anyone may write",
         1000,
         {folder("/a", 1000, 01777), folder("/a", 1000, 01777)},
         false,
         0,
         ""},
        {"a user, root's folder anyone may write", 1000, {folder("/a", 0, 0777), folder("/a", 0, 0777)}, false, 0, ""},
        {"root, a recovery folder others may write",
         0,
         {folder("/a/recovery", 1000, 0777), folder("/a", 1000, 0755)},
         false,
         0,
         "/a/recovery" + otherWriters},
        {"root, a recovery folder of another account",
         0,
         {folder("/a/recovery", 0, 0755), folder("/a", 1000, 0755)},
         false,
         0,
         "/a/recovery and /a belong to different accounts"},
    };
    for (const Case& c : cases) {
        const EngineAccount account = chooseEngineAccount(c.caller, c.folders);
        EXPECT_EQ(account.refusal, c.refusal) << c.name;
        EXPECT_EQ(account.asOwner, c.asOwner) << c.name;
        EXPECT_EQ(account.owner, c.owner) << c.name;
    }
}

}  // namespace
}  // namespace ovl::integrity
