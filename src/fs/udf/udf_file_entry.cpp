/*
 * Turns a file entry block into an Icb in two stages: fileEntryAreas reads the layout fields
 * without judging them, then parseUdfFileEntry validates them and copies out the descriptor area.
 */
#include "fs/udf/udf_file_entry.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/udf/udf_tag.h"
#include "fs/udf/udf_timestamp.h"

namespace ovl::fs::udf {

bool isUdfDataFileType(std::uint8_t type) { return type == 0 || type == 5 || type == 249; }

bool FileEntryAreas::fits(std::uint32_t blockSize) const {
    // The second subtraction runs after the first test has passed, so it cannot wrap; blockSize
    // must be at least base. With 512-byte blocks, base 176 and 36 attribute bytes, 300 remain for
    // descriptors.
    return extendedAttributes <= blockSize - base && descriptorBytes <= blockSize - base - extendedAttributes;
}

// Reads fixed offsets unchecked, so the block needs at least 216 bytes for an extended entry.
FileEntryAreas fileEntryAreas(std::span<const std::uint8_t> block, std::uint16_t identifier) {
    const bool extended = identifier == kTagExtendedFileEntry;
    FileEntryAreas areas;
    areas.strategy = core::loadLe16(block.data() + 20);
    areas.fileType = block[27];
    areas.descriptorType = core::loadLe16(block.data() + 34) & 7;
    areas.base = extended ? 216 : 176;
    areas.extendedAttributes = core::loadLe32(block.data() + (extended ? 208 : 168));
    areas.descriptorBytes = core::loadLe32(block.data() + (extended ? 212 : 172));
    return areas;
}

Icb parseUdfFileEntry(std::span<const std::uint8_t> block, std::uint16_t identifier) {
    const FileEntryAreas areas = fileEntryAreas(block, identifier);
    if (areas.strategy == kStrategyChained) throw ToolError("UDF strategy 4096 ICB chains are not supported");
    if (areas.strategy != kStrategyPlain) throw ToolError("unsupported UDF ICB strategy");
    Icb icb;
    icb.fileType = areas.fileType;
    icb.descriptorType = areas.descriptorType;
    // Records a reason instead of throwing, so the entry's type, size and time stay available.
    if (icb.descriptorType == kExtendedDescriptors)
        icb.reason = "UDF extended allocation descriptors are not supported";
    if (icb.descriptorType > kEmbeddedData) throw ToolError("invalid UDF allocation descriptor type");
    if (!areas.fits(static_cast<std::uint32_t>(block.size()))) throw ToolError("UDF file entry exceeds its block");
    icb.informationLength = core::loadLe64(block.data() + 56);
    // Embedded data sits in the descriptor area itself, which may be longer than the file but not
    // shorter.
    if (icb.descriptorType == kEmbeddedData && areas.descriptorBytes < icb.informationLength) {
        throw ToolError("UDF embedded data exceeds its descriptors");
    }
    icb.modifiedUnix = udfTimestampToUnix(block.data() + (identifier == kTagExtendedFileEntry ? 92 : 84));
    const auto first = block.begin() + static_cast<std::ptrdiff_t>(areas.base + areas.extendedAttributes);
    icb.descriptors.assign(first, first + areas.descriptorBytes);
    return icb;
}

}  // namespace ovl::fs::udf
