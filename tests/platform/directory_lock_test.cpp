#include "platform/directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A reader asks who holds the lock without taking it: the writer keeps it, and a writer that
// starts after the question still gets it.
TEST(DirectoryLock, TheHolderIsFoundWithoutTakingTheLock) {
    test::TempDir dir;
    EXPECT_EQ(directoryLockHolder(dir.path()), std::nullopt);
    EXPECT_EQ(directoryLockHolder(dir.path() / "missing"), std::nullopt);
    {
        // This process's own lock is no other writer.
        const DirectoryLock own(dir.path());
        ASSERT_EQ(own.state(), DirectoryLock::State::Held);
        EXPECT_EQ(directoryLockHolder(dir.path()), std::nullopt);
    }
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        char byte = locked ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(directoryLockHolder(dir.path()), std::optional<int>(child));
    EXPECT_EQ(DirectoryLock(dir.path()).state(), DirectoryLock::State::HeldElsewhere);
    (void)!write(release[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    EXPECT_EQ(directoryLockHolder(dir.path()), std::nullopt);
    EXPECT_EQ(DirectoryLock(dir.path()).state(), DirectoryLock::State::Held);
}

}  // namespace
}  // namespace ovl::platform
