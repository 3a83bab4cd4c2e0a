// The Apple partition map: a driver descriptor in block 0 that may set the block size, then one
// 512-byte entry per block from block 1, each repeating the number of entries in the map.
#include <cstring>
#include <string>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "volumes/partition_map_parsers.h"

namespace ovl::volumes {
namespace {

constexpr std::uint32_t kMaxAppleEntries = 256;

bool isPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The entry's type: 32 bytes at 48, up to the first NUL.
std::string partitionType(const std::vector<std::uint8_t>& entry) {
    const char* text = reinterpret_cast<const char*>(entry.data() + 48);
    return std::string(text, strnlen(text, 32));
}

// Entries that describe the map itself, free space or driver code rather than data.
bool isDataPartition(const std::string& type) {
    return type != "Apple_partition_map" && type != "Apple_Free" && type.rfind("Apple_Driver", 0) != 0;
}

}  // namespace

bool readApplePartitionMap(PartitionCollector& out, const std::vector<std::uint8_t>& sector0) {
    image::ImageSource& image = out.image();
    std::uint32_t blockSize = 512;
    if (sector0[0] == 'E' && sector0[1] == 'R') {
        blockSize = core::loadBe16(sector0.data() + 2);
        if (!isPowerOfTwo(blockSize) || blockSize < 512 || blockSize > 4096) return false;
    }
    if (image.size() < std::uint64_t{blockSize} + 512) return false;
    std::vector<std::uint8_t> entry = image.readBytes(blockSize, 512, false);
    if (entry[0] != 'P' || entry[1] != 'M') return false;

    const std::uint64_t blocks = image.size() / blockSize;
    const std::uint32_t count = core::loadBe32(entry.data() + 4);
    if (count < 1 || count > kMaxAppleEntries || count >= blocks) throw ToolError("invalid Apple partition map size");
    for (std::uint32_t i = 1; i <= count; ++i) {
        if (i > 1) entry = image.readBytes(std::uint64_t{i} * blockSize, 512, false);
        if (entry[0] != 'P' || entry[1] != 'M' || core::loadBe32(entry.data() + 4) != count) {
            throw ToolError("inconsistent Apple partition map");
        }
        const std::uint64_t first = core::loadBe32(entry.data() + 8);
        const std::uint64_t length = core::loadBe32(entry.data() + 12);
        if (length == 0 || first > blocks || length > blocks - first) throw ToolError("Apple partition outside image");
        if (!isDataPartition(partitionType(entry))) continue;
        out.addVolume(first * blockSize, length * blockSize, "overlapping Apple partitions");
    }
    if (out.volumes().empty()) throw ToolError("no data volumes in Apple partition map");
    return true;
}

}  // namespace ovl::volumes
