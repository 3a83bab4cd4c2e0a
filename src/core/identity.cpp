/*
 * Makes random UUIDs and passes on the host's name and system version from the platform layer.
 */
#include "core/identity.h"

#include <cstdint>

#include "core/text.h"
#include "platform/host.h"

namespace ovl::core {

std::string newUuidText() {
    std::uint8_t bytes[16];
    platform::fillRandom(bytes, sizeof bytes);
    // Only the high bits are fixed: 0xFF becomes 0x4F here and 0xBF below, so the third group
    // starts with 4 and the fourth with 8, 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = hexEncode(bytes, sizeof bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string hostName() { return platform::hostName(); }
std::string osVersionText() { return platform::osVersionText(); }

}  // namespace ovl::core
