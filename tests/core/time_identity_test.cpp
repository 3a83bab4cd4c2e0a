/*
 * Checks timestamp text against known instants, and the form and uniqueness of new UUIDs. Results
 * that change with the run or the machine are matched by form, not by exact text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/identity.h"
#include "core/time_text.h"

namespace ovl::core {
namespace {

TEST(UtcTimestamp, FormatsKnownInstants) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1714555800, "2024-05-01T09:30:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},  // leap day
        {4102444799, "2099-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatUtcTimestamp(c.seconds), c.text);
}

TEST(UtcTimestamp, NowHasTheFixedForm) {
    EXPECT_TRUE(std::regex_match(utcTimestampNow(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
}

TEST(NewUuidText, IsLowerCaseVersion4WithoutBraces) {
    // The 4 that opens the third group is the version; [89ab] opens the fourth because the
    // variant's top two bits are 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = newUuidText();
        ASSERT_EQ(uuid.size(), 36u);
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(HostFacts, HaveUsableDefaults) {
    EXPECT_FALSE(hostName().empty());
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(osVersionText().rfind("Linux", 0), 0u);
}

}  // namespace
}  // namespace ovl::core
