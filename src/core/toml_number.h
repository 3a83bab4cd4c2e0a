// Decimal and hexadecimal numbers of the program's own text files: the strict forms the journal
// and drive-health readers accept and the lenient prefix the manifest reader takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovl::core::toml {

// Only decimal digits, at least one, no sign or white space, at most `limit`.
std::optional<std::uint64_t> parseDecimal(std::string_view digits, std::uint64_t limit = UINT64_MAX);

// An optional '-' and decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

// Like strtoull: white space, one optional sign, then digits up to the first other byte.
struct DecimalPrefix {
    bool negative = false;
    bool overflow = false;  // the digits do not fit in 64 bits
    std::uint64_t magnitude = 0;
    std::size_t end = 0;  // the offset past the white space, sign and digits scanned
};
DecimalPrefix scanDecimalPrefix(std::string_view text);

// Exactly 2 * count hexadecimal digits of either case into `bytes`, high nibble first.
bool decodeHex(std::string_view text, std::uint8_t* bytes, std::size_t count);

}  // namespace ovl::core::toml
