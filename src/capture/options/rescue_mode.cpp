/*
 * Converts rescue modes to and from their words and derives the pass counts from the mode.
 */
#include "capture/options/rescue_mode.h"

#include "base/tool_error.h"

namespace ovl::capture {

RescueMode parseRescueMode(std::string_view word) {
    // Both words are needed: the journal options default to "off", while rescueModeName gives
    // "none".
    if (word == "none" || word == "off") return RescueMode::None;
    if (word == "gentle") return RescueMode::Gentle;
    if (word == "thorough" || word == "aggressive") return RescueMode::Thorough;
    throw ToolError("unknown rescue mode '" + std::string(word) + "' (expected none, gentle, or thorough)");
}

std::string rescueModeName(RescueMode mode) {
    switch (mode) {
        case RescueMode::Gentle:
            return "gentle";
        case RescueMode::Thorough:
            return "thorough";
        default:
            return "none";
    }
}

int rescueSectorPasses(RescueMode mode) {
    switch (mode) {
        case RescueMode::Gentle:
            return 1;
        case RescueMode::Thorough:
            return 3;
        default:
            return 0;
    }
}

// Gentle gives 2 + 1 = 3 and thorough 2 + 3 = 5. None is handled apart, as the sum would give 2.
int rescueWindowPassLimit(RescueMode mode) { return mode == RescueMode::None ? 0 : 2 + rescueSectorPasses(mode); }

}  // namespace ovl::capture
