// UDF file entries and extended file entries (identifiers 261 and 266): the fields the reader
// uses, checked against their block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ovl::fs::udf {

inline constexpr std::uint8_t kFileTypeDirectory = 4;
inline constexpr std::uint8_t kFileTypeSymlink = 12;
inline constexpr std::uint8_t kFileTypeMetadata = 250;
inline constexpr std::uint8_t kFileTypeMetadataMirror = 251;
inline constexpr std::uint16_t kStrategyPlain = 4;
inline constexpr std::uint16_t kStrategyChained = 4096;
inline constexpr std::uint8_t kShortDescriptors = 0;
inline constexpr std::uint8_t kLongDescriptors = 1;
inline constexpr std::uint8_t kExtendedDescriptors = 2;
inline constexpr std::uint8_t kEmbeddedData = 3;

// Whether a file type holds plain data (unspecified, regular, real-time).
bool isUdfDataFileType(std::uint8_t type);

// A checked file entry.
struct Icb {
    std::uint8_t fileType = 0;
    std::uint8_t descriptorType = 0;  // 0 short, 1 long, 2 extended, 3 embedded data
    std::uint64_t informationLength = 0;
    std::int64_t modifiedUnix = 0;
    std::vector<std::uint8_t> descriptors;  // allocation descriptors, or the embedded data
    std::string reason;                     // why its data cannot be read, or empty
};

// Where an entry's extended attributes and descriptors lie in its block.
struct FileEntryAreas {
    std::uint16_t strategy = 0;
    std::uint8_t fileType = 0;
    std::uint8_t descriptorType = 0;
    std::uint64_t base = 0;  // first byte of the extended attributes
    std::uint32_t extendedAttributes = 0;
    std::uint32_t descriptorBytes = 0;
    // Whether both areas fit in a block of `blockSize` bytes.
    bool fits(std::uint32_t blockSize) const;
};

// The areas of a block whose tag identifier is `identifier` (261 or 266).
FileEntryAreas fileEntryAreas(std::span<const std::uint8_t> block, std::uint16_t identifier);

// The entry in `block`, which `checkUdfTag` gave `identifier`; throws the file entry messages.
Icb parseUdfFileEntry(std::span<const std::uint8_t> block, std::uint16_t identifier);

}  // namespace ovl::fs::udf
