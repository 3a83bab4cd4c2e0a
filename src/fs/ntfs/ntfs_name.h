// NTFS names: strict UTF-16 to UTF-8 decoding (a damaged name fails rather than being
// replaced) and the volume's own case folding through its up-case table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovl::fs::ntfs {

inline constexpr std::size_t kUpcaseEntries = 65536;

using NtfsUpcase = std::vector<std::uint16_t>;

// Throws "invalid NTFS Unicode name" for an unpaired surrogate.
std::string decodeNtfsName(std::u16string_view units);

// Every unit through the up-case table (kUpcaseEntries entries).
std::u16string upcaseNtfsName(std::u16string_view units, const NtfsUpcase& upcase);

}  // namespace ovl::fs::ntfs
