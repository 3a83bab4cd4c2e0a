#include "capture/options/rescue_mode.h"

#include "base/tool_error.h"

namespace ovl::capture {

RescueMode parseRescueMode(std::string_view word) {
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

}  // namespace ovl::capture
