#include "platform/directory_lock.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/process_id.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

TEST(DirectoryLock, OneHolderAtATimeUntilItLetsGo) {
    test::TempDir dir;
    std::optional<DirectoryLock> first(std::in_place, dir.path());
    EXPECT_EQ(first->state(), DirectoryLock::State::Held);
    {
        const DirectoryLock second(dir.path());
        EXPECT_EQ(second.state(), DirectoryLock::State::HeldElsewhere);
        // The kernel's lock table names the holder: here this very process, through another open.
        EXPECT_EQ(second.holderProcessId(), currentProcessId());
    }
    first.reset();
    const DirectoryLock third(dir.path());
    EXPECT_EQ(third.state(), DirectoryLock::State::Held);
    EXPECT_EQ(DirectoryLock(dir.path() / "missing").state(), DirectoryLock::State::Unavailable);
}

}  // namespace
}  // namespace ovl::platform
