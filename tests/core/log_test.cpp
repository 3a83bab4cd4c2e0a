#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/porcelain.h"

namespace ovl::core {
namespace {

// A NUL byte ends a message in the log line and in the porcelain event alike: a reader of
// either never sees what follows it. Runs in a child, since porcelain mode cannot be left.
TEST(LogLineDeathTest, ANulByteEndsTheMessageInTheLineAndTheEvent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setPorcelainMode();
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            logWarn(std::string_view("kept\0hidden", 11));
            const std::string events = testing::internal::GetCapturedStdout();
            const std::string line = testing::internal::GetCapturedStderr();
            const bool eventCut = events == "{\"e\":\"log\",\"level\":\"warn\",\"msg\":\"kept\"}\n";
            const bool lineCut = line.ends_with("WARN  kept\n");
            std::exit(eventCut && lineCut ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::core
