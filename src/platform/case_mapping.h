// Locale-independent lower-case mapping of one Unicode code point.
#pragma once

namespace ovl::platform {

// The simple lower-case mapping of the C.UTF-8 locale (independent of the user's locale);
// ASCII-only mapping when that locale is missing.
char32_t lowerCaseCodePoint(char32_t c);

}  // namespace ovl::platform
