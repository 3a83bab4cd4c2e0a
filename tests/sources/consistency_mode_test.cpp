/*
 * Feeds parseConsistencyMode words that differ from accepted ones in case, spacing, spelling or
 * length, and requires a ToolError whose text repeats the word unchanged.
 */
#include "sources/consistency_mode.h"

#include <gtest/gtest.h>

#include "base/tool_error.h"

namespace ovl::sources {
namespace {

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
}  // namespace ovl::sources
