/*
 * Checks how a variable's text becomes a lock wait, and how a wait is put into words. The first
 * table gives lockWaitFor a standard wait of 3600 seconds, which an unset or empty variable must
 * yield.
 */
#include "core/lock_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/error_text.h"

namespace ovl::core {
namespace {

using namespace std::chrono_literals;

TEST(LockWait, TheWaitIsTheVariablesWholeSecondsOrTheStandardOne) {
    const std::string refusal = "OSTRANDVALE_FOLDER_LOCK_WAIT must be a whole number of seconds, not ";
    struct Case {
        const char* variable;
        std::chrono::seconds wait;
        std::string error;
    } cases[] = {
        {nullptr, 3600s, ""},
        {"", 3600s, ""},
        {"0", 0s, ""},
        {"5", 5s, ""},
        {"43200", 43200s, ""},
        {"-1", 0s, refusal + "\"-1\""},
        {"1.5", 0s, refusal + "\"1.5\""},
        {"5 ", 0s, refusal + "\"5 \""},
        {"ten", 0s, refusal + "\"ten\""},
        {"99999999999", 0s, refusal + "\"99999999999\""},
    };
    for (const Case& c : cases) {
        std::chrono::seconds got{};
        EXPECT_EQ(test::errorOf([&] { got = lockWaitFor(3600s, c.variable); }), c.error)
            << (c.variable ? c.variable : "unset");
        // After a refusal the assignment never ran and got is still zero, so the wait is compared
        // only where no error is expected.
        if (c.error.empty()) {
            EXPECT_EQ(got, c.wait) << (c.variable ? c.variable : "unset");
        }
    }
    // The largest unit that divides the wait evenly is used: 3660 seconds reads 61 minutes, while
    // 90 stays in seconds.
    struct Said {
        std::chrono::seconds wait;
        const char* text;
    } said[] = {{0s, "0 seconds"},     {1s, "1 second"},  {90s, "90 seconds"},  {60s, "1 minute"},
                {1800s, "30 minutes"}, {3600s, "1 hour"}, {43200s, "12 hours"}, {3660s, "61 minutes"}};
    for (const Said& s : said) EXPECT_EQ(waitText(s.wait), s.text);
}

}  // namespace
}  // namespace ovl::core
