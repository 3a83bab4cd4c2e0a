#include "platform/directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory_lock_holder.h"
#include "platform/sysfs.h"
#include "test_support/folder_lock_holder.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

using Mode = DirectoryLock::Mode;
using State = DirectoryLock::State;

// What another process's lock leaves this one: whether each mode is had, and whether an exclusive
// request learns that a writer (rather than readers) keeps it out.
TEST(DirectoryLock, OneExclusiveHolderOrAnyNumberOfSharedOnes) {
    test::TempDir dir;
    struct Case {
        const char* name;
        bool otherExclusive;
        State shared;
        State exclusive;
        bool keptOutByExclusive;
    } cases[] = {
        {"a writer elsewhere", true, State::HeldElsewhere, State::HeldElsewhere, true},
        {"a reader elsewhere", false, State::Held, State::HeldElsewhere, false},
    };
    for (const Case& c : cases) {
        test::FolderLockHolder other(dir.path(), c.otherExclusive);
        ASSERT_TRUE(other.held()) << c.name;
        EXPECT_EQ(DirectoryLock(dir.path(), Mode::shared).state(), c.shared) << c.name;
        DirectoryLock exclusive(dir.path(), Mode::exclusive);
        EXPECT_EQ(exclusive.state(), c.exclusive) << c.name;
        EXPECT_EQ(exclusive.keptOutByExclusive(), c.keptOutByExclusive) << c.name;
        // The question left the other's lock as it was.
        EXPECT_EQ(exclusive.tryAgain(), State::HeldElsewhere) << c.name;
        other.release();
        EXPECT_EQ(exclusive.tryAgain(), State::Held) << c.name;
    }
    {
        const DirectoryLock shared(dir.path(), Mode::shared);
        test::FolderLockHolder reader(dir.path(), false);
        EXPECT_TRUE(reader.held());
        test::FolderLockHolder writer(dir.path(), true);
        EXPECT_FALSE(writer.held());
    }
    EXPECT_EQ(DirectoryLock(dir.path() / "missing", Mode::shared).state(), State::Unavailable);
}

// A part of a command that asks again for a folder the command holds has it at once: flock would
// make a second open wait on the first. The lock lasts until the last of them ends.
TEST(DirectoryLock, ThisProcessHasAgainWhatItHolds) {
    test::TempDir dir;
    std::optional<DirectoryLock> writer(std::in_place, dir.path(), Mode::exclusive);
    ASSERT_EQ(writer->state(), State::Held);
    {
        const DirectoryLock reading(dir.path(), Mode::shared);
        EXPECT_EQ(reading.state(), State::Held);
        const DirectoryLock again(dir.path(), Mode::exclusive);
        EXPECT_EQ(again.state(), State::Held);
    }
    EXPECT_FALSE(test::FolderLockHolder(dir.path(), false).held());
    EXPECT_GE(heldExclusiveLockDescriptor(dir.path()), 0);
    writer.reset();
    EXPECT_EQ(heldExclusiveLockDescriptor(dir.path()), -1);
    EXPECT_TRUE(test::FolderLockHolder(dir.path(), true).held());

    // A shared lock of its own is no exclusive one: asking for that would wait on itself.
    const DirectoryLock reading(dir.path(), Mode::shared);
    EXPECT_EQ(heldExclusiveLockDescriptor(dir.path()), -1);
    EXPECT_THROW(DirectoryLock(dir.path(), Mode::exclusive), std::logic_error);
}

// A child of this program is handed its parent's open of the folder and counts the lock as its
// own; a descriptor that holds no lock while another process holds the folder is not taken for
// one. Each case runs in a child process, whose record of locks starts empty.
TEST(DirectoryLock, AChildHoldsTheLockItsParentHandsIt) {
    test::TempDir dir;
    struct Case {
        const char* name;
        bool handedOpenHoldsLock;
        State childSees;
    } cases[] = {
        {"the parent's own open", true, State::Held},
        {"an open without the lock", false, State::HeldElsewhere},
    };
    for (const Case& c : cases) {
        const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        const int handed = c.handedOpenHoldsLock ? held : ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(kHandedDirectoryLockVariable, std::to_string(handed).c_str(), 1);
            adoptHandedDirectoryLock();
            const bool taken = std::getenv(kHandedDirectoryLockVariable) == nullptr;
            const bool seen = DirectoryLock(dir.path(), Mode::shared).state() == c.childSees;
            // Never turned shared: another process still cannot read while the parent writes.
            const bool stillExclusive =
                ::flock(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), LOCK_SH | LOCK_NB) != 0;
            ::_exit(taken && seen && stillExclusive ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        if (handed != held) ::close(handed);
        ::close(held);
    }
}

// The holder is named from the processes' own opens where this one may see them, rather than
// from the kernel's lock table, which names the process that took the lock even after it has ended.
TEST(DirectoryLockHolder, IsTheProcessWhoseOpenHoldsTheLock) {
    test::TempDir dir;
    const auto none = [] {};
    EXPECT_EQ(findDirectoryLockHolder(dir.path(), true, ticksSinceBoot(), none), std::nullopt);
    EXPECT_EQ(findDirectoryLockHolder(dir.path() / "missing", true, ticksSinceBoot(), none), std::nullopt);
    {
        // This process's own lock names nobody.
        const DirectoryLock own(dir.path(), DirectoryLock::Mode::exclusive);
        EXPECT_EQ(findDirectoryLockHolder(dir.path(), true, ticksSinceBoot(), none), std::nullopt);
    }
    for (const bool lockerGone : {false, true}) {
        for (const bool exclusive : {true, false}) {
            test::FolderLockHolder holder(dir.path(), exclusive, lockerGone);
            ASSERT_TRUE(holder.held());
            const std::optional<DirectoryLockHolder> found =
                findDirectoryLockHolder(dir.path(), exclusive, ticksSinceBoot(), none);
            ASSERT_TRUE(found.has_value()) << lockerGone << exclusive;
            EXPECT_EQ(found->processId, holder.pid());
            EXPECT_EQ(found->realUserId, ::getuid());
            EXPECT_EQ(found->effectiveUserId, ::geteuid());
            EXPECT_EQ(findDirectoryLockHolder(dir.path(), !exclusive, ticksSinceBoot(), none), std::nullopt);
            // Another folder's lock is no holder of this one.
            test::TempDir other;
            EXPECT_EQ(findDirectoryLockHolder(other.path(), exclusive, ticksSinceBoot(), none), std::nullopt);
        }
    }
    // The caller's poll may end the search.
    test::FolderLockHolder holder(dir.path());
    EXPECT_THROW(findDirectoryLockHolder(dir.path(), true, ticksSinceBoot(), [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
}

TEST(DirectoryLockHolder, ReadsTheFlockLinesOfAnOpensFdinfo) {
    const std::string head = "pos:\t0\nflags:\t02300000\nmnt_id:\t27\nino:\t247066\n";
    struct Case {
        const char* name;
        std::string fdinfo;
        bool exclusive;
        bool shows;
    } cases[] = {
        {"exclusive", head + "lock:\t1: FLOCK  ADVISORY  WRITE 12816 fe:00:247066 0 EOF\n", true, true},
        {"shared", head + "lock:\t1: FLOCK  ADVISORY  READ 12816 fe:00:247066 0 EOF\n", false, true},
        {"shared asked exclusive", head + "lock:\t1: FLOCK  ADVISORY  READ 12816 fe:00:247066 0 EOF\n", true, false},
        {"no lock", head, true, false},
        {"another inode", head + "lock:\t1: FLOCK  ADVISORY  WRITE 12816 fe:00:2470660 0 EOF\n", true, false},
        {"a record lock", head + "lock:\t1: POSIX  ADVISORY  WRITE 12816 fe:00:247066 0 EOF\n", true, false},
        {"the last of several",
         head + "lock:\t1: POSIX  ADVISORY  READ 1 fe:00:247066 0 EOF\nlock:\t2: FLOCK  "
                "ADVISORY  WRITE 0 00:2d:247066 0 EOF",
         true, true},
        {"cut short", head + "lock:\t1: FLOCK  ADVISORY  WRITE 12816", true, false},
        {"no device", head + "lock:\t1: FLOCK  ADVISORY  WRITE 12816 247066 0 EOF\n", true, false},
    };
    for (const Case& c : cases) EXPECT_EQ(fdinfoShowsFlock(c.fdinfo, 247066, c.exclusive), c.shows) << c.name;
}

// Another account's processes hide their opens, but not the lock table: it names the process that
// took each lock, by the file's device (major and minor in hexadecimal) and inode.
TEST(DirectoryLockHolder, ReadsTheFlockTakersOfTheLockTable) {
    const std::string other = "1: POSIX  ADVISORY  WRITE 77 fe:00:9 0 EOF\n";
    struct Case {
        const char* name;
        std::string table;
        bool exclusive;
        bool shared;
        std::vector<int> takers;
    } cases[] = {
        {"exclusive", "1: FLOCK  ADVISORY  WRITE 12816 fe:00:247066 0 EOF\n", true, false, {12816}},
        {"shared", "1: FLOCK  ADVISORY  READ  12816 fe:00:247066 0 EOF\n", false, true, {12816}},
        {"shared asked exclusive", "1: FLOCK  ADVISORY  READ  12816 fe:00:247066 0 EOF\n", true, false, {}},
        {"exclusive asked shared", "1: FLOCK  ADVISORY  WRITE 12816 fe:00:247066 0 EOF\n", false, true, {}},
        {"each of several, either mode",
         other + "2: FLOCK  ADVISORY  READ  300 fe:00:247066 0 EOF\n3: FLOCK  ADVISORY  READ  200 "
                 "fe:00:247066 0 EOF\n4: FLOCK  ADVISORY  WRITE 100 fe:00:247066 0 EOF",
         true,
         true,
         {300, 200, 100}},
        {"a request waiting for it",
         "1: FLOCK  ADVISORY  READ  7 fe:00:247066 0 EOF\n1: -> FLOCK  ADVISORY  "
         "WRITE 8 fe:00:247066 0 EOF\n",
         true,
         false,
         {}},
        {"a record lock", "1: POSIX  ADVISORY  WRITE 12816 fe:00:247066 0 EOF\n", true, true, {}},
        {"another inode", "1: FLOCK  ADVISORY  WRITE 12816 fe:00:2470660 0 EOF\n", true, true, {}},
        {"another minor", "1: FLOCK  ADVISORY  WRITE 12816 fe:01:247066 0 EOF\n", true, true, {}},
        {"another major", "1: FLOCK  ADVISORY  WRITE 12816 08:00:247066 0 EOF\n", true, true, {}},
        {"the major in decimal", "1: FLOCK  ADVISORY  WRITE 12816 254:00:247066 0 EOF\n", true, true, {}},
        {"a taker of another namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:00:247066 0 EOF\n", true, true, {}},
        {"no file", "1: FLOCK  ADVISORY  WRITE 12816 <none>:0 0 EOF\n", true, true, {}},
        {"cut short", "1: FLOCK  ADVISORY  WRITE 12816", true, true, {}},
        {"empty", "", true, true, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lockTableFlockTakers(c.table, 0xfe, 0, 247066, c.exclusive, c.shared), c.takers) << c.name;
    }
}

// The taker the table names may have ended and its id been given to a process started since: a
// process is named only when it had started by the moment the lock was seen held.
TEST(DirectoryLockHolder, NamesOnlyAProcessStartedByTheMomentTheLockWasSeenHeld) {
    // The start is the 20th field after the name (the stat's 22nd).
    const auto stat = [](const std::string& name, const std::string& start) {
        return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 103 0 0 0 0 0 0 0 20 0 1 0 " + start +
               " 8192000 200 18446744073709551615\n";
    };
    struct Case {
        const char* name;
        std::string stat;
        std::uint64_t seenHeld;
        bool started;
    } cases[] = {
        {"started before", stat("sleep", "5000"), 6000, true},
        {"started in the same tick", stat("sleep", "5000"), 5000, true},
        {"started after", stat("sleep", "5001"), 5000, false},
        {"a name that looks like fields", stat("a) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 (b", "9000"), 5000, false},
        {"a name of blanks and parentheses", stat(") (", "4000"), 5000, true},
        {"cut short", "4242 (sleep) S 1 4242 4242 0 -1 4194560 103 0 0 0 0 0 0 0 20 0 1 0", 5000, false},
        {"no number", stat("sleep", "soon"), 5000, false},
        {"no name", "4242 sleep S 1", 5000, false},
        {"empty", "", 5000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(processStartedBy(c.stat, c.seenHeld), c.started) << c.name;

    // The moment is taken on the clock and in the units of the processes' starts.
    const std::optional<std::string> own = readSysfsBytes("/proc/self/stat", 4096);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(processStartedBy(*own, ticksSinceBoot()));
    const std::uint64_t before = ticksSinceBoot();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t later = ::fork();
    ASSERT_GE(later, 0);
    if (later == 0) {
        // Lives until the parent has read its stat.
        char byte = 0;
        ::close(ready[1]);
        (void)!::read(ready[0], &byte, 1);
        ::_exit(0);
    }
    const std::optional<std::string> child = readSysfsBytes("/proc/" + std::to_string(later) + "/stat", 4096);
    ::close(ready[1]);
    ::waitpid(later, nullptr, 0);
    ::close(ready[0]);
    ASSERT_TRUE(child.has_value());
    EXPECT_FALSE(processStartedBy(*child, before));
    EXPECT_TRUE(processStartedBy(*child, ticksSinceBoot()));
}

}  // namespace
}  // namespace ovl::platform
