// The JSON string form of the extraction report: control bytes as \u00xx, quote and backslash
// escaped, every other character copied.
#pragma once

#include <string>
#include <string_view>

namespace ovl::files {

// The quoted JSON string of `text`. Bytes 0x00-0x1F become "\u00" and two lower-case hex
// digits; '"' and '\' get a backslash; other characters are copied, except that a byte
// sequence that is not valid UTF-8 becomes U+FFFD so that every report line stays valid JSON.
std::string escapeJsonString(std::string_view text);

}  // namespace ovl::files
