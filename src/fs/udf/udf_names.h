// Entry names from UDF file identifiers (OSTA compressed unicode, 8-bit or 16-bit big-endian),
// made safe and reversible for extraction.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovl::fs::udf {

// The identifier's bytes (compression byte first) as an escaped UTF-8 entry name.
std::string decodeUdfName(std::span<const std::uint8_t> identifier);

}  // namespace ovl::fs::udf
