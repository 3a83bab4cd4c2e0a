// Small text helpers of the drive inspection report: bounded printf-style lines and the
// printable view of raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::sources {

// One printf-style line, cut at 511 bytes so that no field of a hostile disk can make a line
// unbounded.
std::string formatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when the buffer holds `literal` whole at `offset`.
bool hasLiteralAt(const std::uint8_t* data, std::size_t length, std::size_t offset, std::string_view literal);

// Bytes 32..126 as they are, every other byte as '.'.
std::string printableText(const std::uint8_t* data, std::size_t length);

// The leading run of bytes 32..126, at most `maximum` of them.
std::string printablePrefix(const std::uint8_t* data, std::size_t length, std::size_t maximum);

}  // namespace ovl::sources
