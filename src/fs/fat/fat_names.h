// The two spellings of a FAT directory entry's name: the 8.3 short name and the VFAT long name
// that its checksum ties to the short entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::fs::fat {

// One part of a short name (8 name bytes or 3 extension bytes): trailing spaces dropped, a
// leading 0x05 read as 0xE5, ASCII copied (A-Z lower-cased when `lowerCase`), '%' and bytes from
// 0x7F written as '%' and two upper-case hexadecimal digits, so any code page stays readable.
std::string renderShortName(const std::uint8_t* bytes, std::size_t count, bool lowerCase);

// UTF-16 units to UTF-8; an unpaired surrogate makes the whole result empty.
std::string decodeUtf16Name(std::u16string_view units);

// The checksum of the 11 short-name bytes that every long-name entry of the run carries.
std::uint8_t shortNameChecksum(const std::uint8_t* name11);

}  // namespace ovl::fs::fat
