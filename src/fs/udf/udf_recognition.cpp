/*
 * Looks for two marks of UDF on a volume: the recognition sequence first, then an anchor tag. The
 * block size is not known yet, so the probe tries each listed size with the candidate blocks that
 * size gives. One scan serves the probe, which stops early, and a full pass that also finds where
 * the sequence ends.
 */
#include "fs/udf/udf_recognition.h"

#include <cstring>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/udf/udf_tag.h"

namespace ovl::fs::udf {

Recognition scanRecognition(const fs::VolumeSource& volume, bool stopAtNsr) {
    Recognition result;
    bool extended = false;
    for (int i = 0; i < kMaxRecognitionDescriptors; ++i) {
        const std::uint64_t at = kRecognitionStart + i * kRecognitionDescriptorBytes;
        if (!volume.contains(at, kRecognitionDescriptorBytes)) break;
        const std::vector<std::uint8_t> d = volume.read(at, kRecognitionDescriptorBytes);
        // Set before the descriptor is judged, so skipped ones count too: after three, 32768 + 3 *
        // 2048 = 38912.
        result.end = at + kRecognitionDescriptorBytes;
        if (d[0] != 0) continue;
        const std::string_view id(reinterpret_cast<const char*>(d.data() + 1), 5);
        if (id == "CD001") continue;
        if (id == "BEA01") {
            extended = true;
        } else if ((id == "NSR02" || id == "NSR03") && extended) {
            result.nsr = true;
            if (stopAtNsr) break;
        } else if (id == "TEA01") {
            break;
        }
    }
    return result;
}

std::vector<std::uint64_t> anchorCandidates(std::uint64_t blocks) {
    // Below 257 blocks the last subtraction would wrap.
    if (blocks < 257) return {};
    return {256, blocks - 1, blocks - 257};
}

std::string probeUdf(const fs::VolumeSource& volume) {
    if (volume.length() < kRecognitionStart + kRecognitionDescriptorBytes) return {};
    if (!scanRecognition(volume, true).nsr) return {};
    bool unreadable = false;
    for (const std::uint32_t size : kAnchorBlockSizes) {
        for (const std::uint64_t block : anchorCandidates(volume.length() / size)) {
            std::vector<std::uint8_t> tag;
            try {
                tag = volume.read(block * size, kTagBytes);
            } catch (const ToolError&) {
                unreadable = true;
                continue;
            }
            // The recorded location ties the tag to the block size: an anchor at byte 524288
            // records 256, which fits 2048-byte blocks but not 512-byte ones, where that byte is
            // block 1024.
            if (core::loadLe16(tag.data()) == kTagAnchor && udfTagChecksumHolds(tag.data()) &&
                core::loadLe32(tag.data() + 12) == block) {
                return "UDF";
            }
        }
    }
    // An unreadable candidate matters only once no other has matched.
    if (unreadable) throw ToolError("UDF anchor volume descriptor pointer not found outside capture gaps");
    return {};
}

}  // namespace ovl::fs::udf
