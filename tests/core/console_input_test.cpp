#include "core/console_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <string>

#include "core/control.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

// The two ends of a pipe, closed when the test ends.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe() {
        for (const int end : ends) {
            if (end >= 0) ::close(end);
        }
    }
    void closeWriter() {
        ::close(ends[1]);
        ends[1] = -1;
    }
};

// What is typed comes through line by line, also in pieces that arrive apart, up to the end.
TEST(CancellableInputBuffer, PassesTheInputOnUpToItsEnd) {
    Pipe pipe;
    CancellableInputBuffer buffer(pipe.ends[0]);
    std::istream in(&buffer);
    ASSERT_EQ(::write(pipe.ends[1], "first\nsec", 9), 9);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "first");
    ASSERT_EQ(::write(pipe.ends[1], "ond\n", 4), 4);
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "second");
    pipe.closeWriter();
    EXPECT_FALSE(std::getline(in, line));
}

// A cancel ends a wait for input that would otherwise never end (the writer stays open and
// silent) within a fraction of a second, the marker's probe included.
TEST(CancellableInputBufferDeathTest, ACancelEndsAWaitForInput) {
    test::TempDir control;
    EXPECT_EXIT(
        {
            Pipe pipe;
            CancellableInputBuffer buffer(pipe.ends[0]);
            std::istream in(&buffer);
            setControlDirectory(control.path());
            std::ofstream(control.path() / "cancel") << "";
            const auto started = std::chrono::steady_clock::now();
            std::string line;
            const bool got = static_cast<bool>(std::getline(in, line));
            const auto waited = std::chrono::steady_clock::now() - started;
            std::fprintf(stderr, "%s, %s\n", got ? "a line" : "ended",
                         waited < std::chrono::seconds(2) ? "at once" : "late");
            std::exit(isCancelRequested() ? 4 : 0);
        },
        testing::ExitedWithCode(4), "^ended, at once\n$");
}

}  // namespace
}  // namespace ovl::core
