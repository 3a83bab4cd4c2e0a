/*
 * Pins the exact text of the event builder and the sending rule of the progress throttle. Each
 * append call adds a comma and one field to the string beginEvent started. The throttle cases
 * mostly pass their own times, so their outcome does not hang on the clock.
 */
#include "core/porcelain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ovl::core {
namespace {

TEST(EventBuilder, WritesFieldsInCallOrderWithoutSpaces) {
    std::string event = beginEvent("res\"ult");
    appendStringField(event, "cmd", "info");
    appendIntField(event, "min", std::numeric_limits<std::int32_t>::min());
    appendUnsignedField(event, "max", std::numeric_limits<std::uint64_t>::max());
    appendBoolField(event, "ok", true);
    appendBoolField(event, "bad", false);
    appendStringArrayField(event, "none", {});
    appendStringArrayField(event, "two", {"a", "b\\"});
    appendPercentField(event, "pct", 12.45);
    appendCStringField(event, "k\n", "v");
    // No closing brace: the event stays open for the caller to finish. The double nearest 12.45
    // lies just below it, so one decimal gives 12.4.
    EXPECT_EQ(event,
              "{\"e\":\"res\\\"ult\",\"cmd\":\"info\",\"min\":-2147483648,"
              "\"max\":18446744073709551615,\"ok\":true,\"bad\":false,\"none\":[],"
              "\"two\":[\"a\",\"b\\\\\"],\"pct\":12.4,\"k\\n\":\"v\"");
}

TEST(ProgressThrottle, SendsFirstThenOnRiseOrSilence) {
    ProgressThrottle throttle;
    const std::int64_t t0 = 10'000'000'000;
    EXPECT_TRUE(throttle.shouldEmitAt(10.0, t0));
    EXPECT_FALSE(throttle.shouldEmitAt(10.05, t0 + 1));
    EXPECT_FALSE(throttle.shouldEmitAt(10.1, t0 + 2));  // 10.1 - 10.0 is just below 0.1
    EXPECT_FALSE(throttle.shouldEmitAt(9.0, t0 + 3));   // a fall never sends early
    EXPECT_TRUE(throttle.shouldEmitAt(10.2, t0 + 4));
    EXPECT_FALSE(throttle.shouldEmitAt(10.2, t0 + 5));
    // The wait counts from the last send at t0 + 4, not from the refused call at t0 + 5.
    EXPECT_TRUE(throttle.shouldEmitAt(10.2, t0 + 4 + 2'000'000'000));
}

TEST(ProgressThrottle, FreshThrottleSendsAtTimeZero) {
    ProgressThrottle throttle;
    // Time zero must not pass for an earlier send.
    EXPECT_TRUE(throttle.shouldEmitAt(0.0, 0));
    EXPECT_TRUE(throttle.shouldEmit(0.5));
}

}  // namespace
}  // namespace ovl::core
