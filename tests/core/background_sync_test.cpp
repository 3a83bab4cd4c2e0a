#include "core/background_sync.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>

#include "platform/durable_file.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

TEST(BackgroundSync, FlushesOnRequestAndKeepsTheFirstFailureForTheOwner) {
    // A file flushes; a pipe cannot be flushed, and that failure must outlive the flush thread.
    test::TempDir dir;
    platform::FileHandle file;
    ASSERT_EQ(platform::createExclusive(dir.path() / "f", file), 0);
    ASSERT_EQ(platform::writeAll(file.get(), "abc", 3, 3), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const platform::FileHandle reading(pipeEnds[0]);
    const platform::FileHandle writing(pipeEnds[1]);
    struct Case {
        const char* name;
        int descriptor;
        int requests;
        int expected;
    };
    const Case cases[] = {
        {"a file, many requests", file.get(), 50, 0},
        {"a file, none", file.get(), 0, 0},
        {"a pipe", writing.get(), 3, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundSync sync(c.descriptor);
        for (int i = 0; i < c.requests; ++i) sync.request();
        if (c.expected != 0) {
            // The failure shows once the flush asked for has run, while the thread still lives.
            for (int i = 0; i < 2000 && sync.failure() == 0; ++i) ::usleep(1000);
            EXPECT_EQ(sync.failure(), c.expected);
        }
        EXPECT_EQ(sync.stop(), c.expected);
        sync.request();  // after the stop: nothing runs, nothing hangs
        EXPECT_EQ(sync.stop(), c.expected);
    }
}

}  // namespace
}  // namespace ovl::core
