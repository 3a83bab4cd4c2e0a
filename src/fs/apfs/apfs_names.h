// Entry names of APFS volumes and directory records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovl::fs::apfs {

// The name's bytes (without its NUL) as a safe entry name: valid UTF-8 is kept, anything that
// cannot stand in a file name becomes %XX. Throws "unrepresentable APFS name".
std::string safeApfsName(const std::uint8_t* bytes, std::size_t length);

}  // namespace ovl::fs::apfs
