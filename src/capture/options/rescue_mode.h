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

// The passes over a window's remaining sectors one at a time, after its fast and trim passes:
// 1 gentle, 3 thorough, 0 without rescue reading.
int rescueSectorPasses(RescueMode mode);
// The passes one window may take at most: the fast pass, the trim pass and the sector passes.
int rescueWindowPassLimit(RescueMode mode);

}  // namespace ovl::capture
