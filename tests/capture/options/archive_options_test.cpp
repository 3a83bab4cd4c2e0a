/*
 * Pins down how a label is reduced to plain characters, and how rescue and consistency modes
 * translate to and from their words. The label cases form a table run through one loop, while the
 * mode checks call the naming and parsing functions directly and cast odd numbers to the enums to
 * reach the fallback words. The two tests share no state.
 */
#include "capture/options/archive_options.h"

#include <gtest/gtest.h>

#include "base/tool_error.h"
#include "capture/options/rescue_mode.h"
#include "sources/consistency_mode.h"

namespace ovl::capture {
namespace {

TEST(SanitizeLabel, KeepsPlainCharactersTurnsSpacesIntoHyphensDropsTheRest) {
    const struct {
        // A std::string, so that the case with an embedded NUL keeps all 8 of its bytes; a char
        // pointer would end it at "nul".
        std::string in;
        const char* out;
    } cases[] = {
        {"My Disk #2", "My-Disk-2"},
        {"###", "unknown"},
        {"\xC3\xA9\xC3\xA8", "unknown"},  // only non-ASCII letters
        {"", "unknown"},
        {"a  b--c__d", "a--b--c__d"},  // runs are kept
        {"tab\there\x01.x/y\\z:",
         "tabhere"
         "xyz"},
        {"Caf\xC3\xA9 No.7", "Caf-No7"},
        {std::string("nul\0byte", 8), "nulbyte"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeLabel(c.in), c.out) << c.in;
    EXPECT_EQ(sanitizeLabel(std::string(5000, 'x')).size(), 5000u);  // no length limit
}

TEST(ModeWords, RoundTripAndUnknownValues) {
    EXPECT_EQ(rescueModeName(RescueMode::None), "none");
    EXPECT_EQ(rescueModeName(RescueMode::Gentle), "gentle");
    EXPECT_EQ(rescueModeName(RescueMode::Thorough), "thorough");
    // Naming a value outside the listed modes gives a fallback word and does not throw.
    EXPECT_EQ(rescueModeName(static_cast<RescueMode>(7)), "none");
    for (const char* word : {"strict", "best-effort", "live", "snapshot"}) {
        EXPECT_EQ(sources::consistencyModeName(sources::parseConsistencyMode(word)), word);
    }
    EXPECT_EQ(sources::consistencyModeName(static_cast<sources::ConsistencyMode>(9)), "unknown");
    EXPECT_FALSE(sources::isNonLockingConsistencyMode(sources::ConsistencyMode::Strict));
    EXPECT_FALSE(sources::isNonLockingConsistencyMode(sources::ConsistencyMode::BestEffort));
    EXPECT_TRUE(sources::isNonLockingConsistencyMode(sources::ConsistencyMode::Live));
    EXPECT_TRUE(sources::isNonLockingConsistencyMode(sources::ConsistencyMode::Snapshot));
    // Parsing is strict: an underscore for the hyphen, or a capital letter, throws.
    EXPECT_THROW(sources::parseConsistencyMode("best_effort"), ToolError);
    EXPECT_THROW(parseRescueMode("Gentle"), ToolError);
}

}  // namespace
}  // namespace ovl::capture
