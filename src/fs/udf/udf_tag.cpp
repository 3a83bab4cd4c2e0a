/*
 * Checks the tag at the start of a UDF descriptor, going from the tag's own checksum to the CRC of
 * the bytes behind it, so that the CRC length is used only after the checksum has covered it.
 */
#include "fs/udf/udf_tag.h"

#include <string>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/crc16.h"

namespace ovl::fs::udf {

bool udfTagChecksumHolds(const std::uint8_t* tag) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kTagBytes; ++i) {
        // Byte 4 holds the checksum itself and stays out of the sum, which is compared modulo 256.
        if (i != 4) sum += tag[i];
    }
    return (sum & 0xFF) == tag[4];
}

std::uint16_t checkUdfTag(std::span<const std::uint8_t> descriptor, std::uint32_t expectedLocation, const char* name) {
    const std::string what(name);
    if (descriptor.size() < kTagBytes) throw ToolError("short UDF " + what);
    const std::uint8_t* tag = descriptor.data();
    if (!udfTagChecksumHolds(tag)) throw ToolError("UDF " + what + " tag checksum mismatch");
    const std::uint16_t version = core::loadLe16(tag + 2);
    if (version != 2 && version != 3) throw ToolError("unknown UDF " + what + " descriptor version");
    const std::uint16_t crcLength = core::loadLe16(tag + 10);
    // The size check above keeps this subtraction from wrapping, and this bound keeps the CRC
    // inside the descriptor.
    if (crcLength > descriptor.size() - kTagBytes)
        throw ToolError("UDF " + what + " CRC length exceeds the descriptor");
    if (core::crc16Ccitt(0, tag + kTagBytes, crcLength) != core::loadLe16(tag + 8))
        throw ToolError("UDF " + what + " CRC mismatch");
    if (core::loadLe32(tag + 12) != expectedLocation) throw ToolError("UDF " + what + " tag location mismatch");
    return core::loadLe16(tag);
}

}  // namespace ovl::fs::udf
