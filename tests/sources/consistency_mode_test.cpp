#include "sources/consistency_mode.h"

#include <gtest/gtest.h>

#include "core/tool_error.h"

namespace ovl {
namespace {

TEST(ConsistencyMode, WordsParseAndNameBothWays) {
    const std::pair<const char*, ConsistencyMode> words[] = {{"strict", ConsistencyMode::Strict},
                                                             {"best-effort", ConsistencyMode::BestEffort},
                                                             {"live", ConsistencyMode::Live},
                                                             {"snapshot", ConsistencyMode::Snapshot}};
    for (const auto& [word, mode] : words) {
        EXPECT_EQ(parseConsistencyMode(word), mode);
        EXPECT_EQ(consistencyModeName(mode), word);
    }
    EXPECT_EQ(consistencyModeName(static_cast<ConsistencyMode>(7)), "unknown");
    EXPECT_EQ(consistencyModeName(static_cast<ConsistencyMode>(-1)), "unknown");
    EXPECT_FALSE(isNonLockingConsistencyMode(ConsistencyMode::Strict));
    EXPECT_FALSE(isNonLockingConsistencyMode(ConsistencyMode::BestEffort));
    EXPECT_TRUE(isNonLockingConsistencyMode(ConsistencyMode::Live));
    EXPECT_TRUE(isNonLockingConsistencyMode(ConsistencyMode::Snapshot));
}

TEST(ConsistencyMode, AnyOtherWordIsRefused) {
    for (const char* word : {"Strict", "STRICT", "best_effort", "", "live ", "snap"}) {
        try {
            parseConsistencyMode(word);
            ADD_FAILURE() << word;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unsupported source consistency mode: ") + word);
        }
    }
}

}  // namespace
}  // namespace ovl
