#include "platform/file_lock_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ovl::platform {
namespace {

TEST(FileLockTable, NamesTheProcessHoldingTheFlockOfThatFile) {
    // The folder: device fe:00 (254, 0), inode 247066.
    struct Case {
        const char* name;
        std::string table;
        int holder;
        std::optional<int> held;  // whether a lock is held at all, and by whom as far as the table says
    };
    const Case cases[] = {
        {"the holder among other locks",
         "1: POSIX  ADVISORY  WRITE 700 fe:00:247066 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 801 fe:00:11 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 12816 fe:00:247066 0 EOF\n",
         12816, 12816},
        {"a waiter's line is passed over",
         "4: -> FLOCK  ADVISORY  WRITE 99 fe:00:247066 0 EOF\n"
         "4: FLOCK  ADVISORY  WRITE 5 fe:00:247066 0 EOF",
         5, 5},
        {"the same inode on another device", "1: FLOCK  ADVISORY  WRITE 12816 fe:01:247066 0 EOF\n", 0, std::nullopt},
        {"a device in hex beyond two digits", "1: FLOCK  ADVISORY  WRITE 42 103:1a:247066 0 EOF\n", 0, std::nullopt},
        {"a holder the reader's namespace cannot see", "1: FLOCK  ADVISORY  WRITE 0 fe:00:247066 0 EOF\n", 0, 0},
        {"an open file description's lock has no process", "1: OFDLCK ADVISORY  WRITE -1 fe:00:247066 0 EOF\n", 0,
         std::nullopt},
        {"a torn line", "1: FLOCK  ADVISORY  WRITE 12816 fe:00:2470", 0, std::nullopt},
        {"no locks at all", "", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flockHolderInTable(c.table, 0xfe, 0, 247066), c.holder) << c.name;
        EXPECT_EQ(flockLockInTable(c.table, 0xfe, 0, 247066), c.held) << c.name;
    }
    EXPECT_EQ(flockHolderInTable("1: FLOCK  ADVISORY  WRITE 42 103:1a:9 0 EOF\n", 0x103, 0x1a, 9), 42);
}

}  // namespace
}  // namespace ovl::platform
