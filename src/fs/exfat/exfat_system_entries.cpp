/*
 * Scans the root directory for the two entries that say where the allocation bitmap and the
 * up-case table lie. It runs before either is loaded, so it checks only the entries' structure and
 * lengths; the clusters are tested when the chains are read.
 */
#include "fs/exfat/exfat_system_entries.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/exfat/exfat_entry_types.h"

namespace ovl::fs::exfat {

ExfatSystemEntries findExfatSystemEntries(std::span<const std::uint8_t> root, std::uint32_t clusterCount) {
    ExfatSystemEntries found;
    bool haveUpcase = false;
    for (std::size_t at = 0; root.size() - at >= kEntryBytes;) {
        const std::uint8_t* e = root.data() + at;
        const std::uint8_t type = e[0];
        if (type == kEndOfDirectory) break;
        if (!isInUse(type) || type == kVolumeLabelEntry) {
            at += kEntryBytes;
        } else if (type == kBitmapEntry) {
            // A nonzero cluster doubles as the mark that a bitmap was seen. Bit 0 of the flags
            // denotes the bitmap of a second FAT.
            if (found.bitmapCluster != 0 || (e[1] & 1) != 0) {
                throw ToolError("invalid or duplicate exFAT allocation bitmap");
            }
            found.bitmapCluster = core::loadLe32(e + 20);
            found.bitmapLength = core::loadLe64(e + 24);
            at += kEntryBytes;
        } else if (type == kUpcaseEntry) {
            if (haveUpcase) throw ToolError("duplicate exFAT up-case table");
            haveUpcase = true;
            found.upcaseChecksum = core::loadLe32(e + 4);
            found.upcaseCluster = core::loadLe32(e + 20);
            found.upcaseLength = core::loadLe64(e + 24);
            at += kEntryBytes;
        } else if (type == kFileEntry || isBenignPrimary(type)) {
            // File sets are stepped over whole, without checking their checksums;
            // decodeExfatDirectory does that.
            const std::size_t set = (std::size_t{e[1]} + 1) * kEntryBytes;
            if (set > root.size() - at) throw ToolError("truncated exFAT entry set");
            at += set;
        } else {
            throw ToolError("unsupported critical exFAT root entry");
        }
    }
    // The bitmap needs one bit per cluster, rounded up to bytes: 100 clusters need 13. A longer
    // one is accepted, while an odd up-case length cannot hold 16-bit units.
    if (found.bitmapCluster == 0 || found.upcaseCluster == 0 ||
        found.bitmapLength < (std::uint64_t{clusterCount} + 7) / 8 || found.upcaseLength == 0 ||
        found.upcaseLength % 2 != 0) {
        throw ToolError("missing or invalid exFAT system metadata");
    }
    return found;
}

}  // namespace ovl::fs::exfat
