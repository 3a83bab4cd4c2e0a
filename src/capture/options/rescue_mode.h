// The multipass rescue reading modes of a capture and their words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::capture {

enum class RescueMode : std::int32_t {
    None = 0,      // rescue reading is not used
    Gentle = 1,    // one sector pass
    Thorough = 2,  // three sector passes
};

// "none" and "off" give none, "gentle" gentle, "thorough" and "aggressive" thorough; any other
// word throws ToolError "unknown rescue mode '" + word + "' (expected none, gentle, or thorough)".
RescueMode parseRescueMode(std::string_view word);
// "gentle", "thorough", and "none" for every other value.
std::string rescueModeName(RescueMode mode);

}  // namespace ovl::capture
