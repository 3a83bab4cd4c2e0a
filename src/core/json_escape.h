// JSON strings as the program writes them (porcelain events, the health history, the extraction
// report): the quote and the backslash escaped, no raw control byte, and always valid UTF-8, a
// sequence that is not becoming U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace ovl::core {

// How a control byte (below 0x20) is written: \b \t \n \f \r for those five and \u00xx for the
// others (events and the health history), or \u00xx for every one (the extraction report). The
// hex digits are lower case; DEL and the bytes of UTF-8 sequences are copied.
enum class JsonControls { shortEscapes, unicodeEscapes };

// Appends the escaped text, without quotes.
void appendJsonEscaped(std::string& out, std::string_view text, JsonControls controls = JsonControls::shortEscapes);
// The escaped text between double quotes.
std::string jsonQuoted(std::string_view text, JsonControls controls = JsonControls::shortEscapes);

}  // namespace ovl::core
