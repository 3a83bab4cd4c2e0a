/*
 * Checks that captureStateName gives the values 0 to 5 their lower-case words in order, and the
 * values just outside that range, -1 and 6, "unknown".
 */
#include "capture/journal/capture_state.h"

#include <gtest/gtest.h>

namespace ovl::capture {
namespace {

TEST(CaptureStateName, NamesEveryStateAndUnknownValues) {
    const char* names[] = {"initializing", "capturing", "paused", "failed", "finalizing", "complete"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(captureStateName(static_cast<CaptureState>(i)), names[i]);
    EXPECT_EQ(captureStateName(static_cast<CaptureState>(6)), "unknown");
    EXPECT_EQ(captureStateName(static_cast<CaptureState>(-1)), "unknown");
}

}  // namespace
}  // namespace ovl::capture
