// The entry name of an on-disk name that is a plain byte string (ext, Btrfs, XFS): bytes that
// cannot stand in an extracted file name are written as %XX, so every name stays distinct and
// the original bytes can be read back from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovl::fs {

// Bytes below 0x20 or above 0x7E, '%', '"' and / \ : * ? < > | become '%' and two upper-case hex
// digits; a trailing '.' or ' ' is escaped; a result that is still no safe entry name (a device
// name such as con) has its first byte escaped. Throws `unrepresentableMessage` when nothing
// makes the name safe (the empty name). With `keepValidUtf8` (APFS, and the names UDF and HFS+
// readers have already decoded to UTF-8), a name that is valid UTF-8
// keeps its bytes above 0x7F except those of C1 controls and bidirectional formatting characters
// (fs::utf8ControlLength), and 0x7F is escaped.
std::string escapeByteName(std::span<const std::uint8_t> name, const char* unrepresentableMessage,
                           bool keepValidUtf8 = false);

// The entry name of a name decoded from UTF-16 (NTFS, exFAT), where a name ending in a dot or a
// space, a device name or a control character is legal on disk. A safe entry name with nothing in
// it that reads as an escape ('%' and two hex digits) is kept as it is; any other name goes
// through escapeByteName with its UTF-8 kept, so an escaped name never equals a kept one.
std::string escapeDecodedName(std::string_view utf8, const char* unrepresentableMessage);

// The note of an entry named "." or ".." (`name`) that is not its directory's own link, listed
// as `shown`.
std::string strayDirectoryLinkNote(std::string_view name, std::string_view shown);

}  // namespace ovl::fs
