// The entry name of an on-disk name that is a plain byte string (ext, Btrfs, XFS): bytes that
// cannot stand in an extracted file name are written as %XX, so every name stays distinct and
// the original bytes can be read back from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovl::fs {

// Bytes below 0x20 or above 0x7E, '%', '"' and / \ : * ? < > | become '%' and two upper-case hex
// digits; a trailing '.' or ' ' is escaped; a result that is still no safe entry name (a device
// name such as con) has its first byte escaped. Throws `unrepresentableMessage` when nothing
// makes the name safe (the empty name). With `keepValidUtf8` (APFS, and the names UDF and HFS+
// readers have already decoded to UTF-8), a name that is valid UTF-8
// keeps its bytes above 0x7F and only 0x7F among them is escaped.
std::string escapeByteName(std::span<const std::uint8_t> name, const char* unrepresentableMessage,
                           bool keepValidUtf8 = false);

}  // namespace ovl::fs
