// Decoding of one exFAT directory's bytes into listed files: entry sets checked by their
// checksums and name hashes, names compared through the volume's up-case table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fs/exfat/exfat_geometry.h"
#include "fs/exfat/exfat_upcase.h"
#include "fs/image_file.h"

namespace ovl::fs::exfat {

inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{32} << 20;
inline constexpr std::size_t kMaxDirectoryEntries = 100000;

// UTF-16 units to UTF-8; a lone surrogate throws "invalid UTF-16 exFAT name".
std::string decodeExfatName(std::u16string_view units);

// The entries of the directory at `parentPath` (empty at the root, where the bitmap, up-case
// and label entries are skipped) in on-disk order. Throws the listing's messages: one damaged
// entry set fails the whole directory.
std::vector<fs::ImageFile> decodeExfatDirectory(std::span<const std::uint8_t> bytes, const std::string& parentPath,
                                                const ExfatGeometry& geometry, const ExfatUpcase& upcase);

}  // namespace ovl::fs::exfat
