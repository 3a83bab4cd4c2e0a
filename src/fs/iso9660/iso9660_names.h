// The names of ISO 9660 entries: file identifiers of the plain and the Joliet tree, and the
// escaping that makes any of them (Rock Ridge names too) safe as a file name on extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::fs::iso9660 {

// The entry name of a file identifier: Joliet identifiers decoded from UTF-16 big-endian,
// a file's ";1" version and one final '.' dropped, then made safe by safeIsoName.
std::string isoIdentifierName(const std::uint8_t* identifier, std::size_t length, bool isDirectory, bool joliet);

// Control bytes, '%', 0x7F and the characters no file name may hold (with `escapeHighBytes`
// every byte from 0x80 up too) become %HH, as does a last '.' or ' ', and the first byte of a
// name that is still refused (a device name). Throws "unrepresentable <label> name".
std::string safeIsoName(std::string_view bytes, bool escapeHighBytes, const std::string& label);

}  // namespace ovl::fs::iso9660
