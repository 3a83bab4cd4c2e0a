/*
 * Turns one NTFS attribute into a stream the reader can use: a resident value is copied as bytes,
 * and a non-resident one has its mapping pairs decoded into byte runs. Header fields are checked
 * first, then each pair as it is met, then the total against the header. A violated check throws
 * ToolError, so a caller gets a whole stream or none.
 */
#include "fs/ntfs/ntfs_run_list.h"

#include <limits>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::ntfs {

namespace {

// The size fields read below end at byte 64, so mapping pairs may not start earlier.
constexpr std::uint64_t kNonResidentHeader = 64;
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// A little-endian number of `width` bytes (at most 8); signed ones are sign-extended.
std::uint64_t loadVariable(const std::uint8_t* p, unsigned width, bool isSigned) {
    std::uint64_t value = 0;
    for (unsigned k = 0; k < width; ++k) value |= std::uint64_t{p[k]} << (8 * k);
    // A set top bit fills the bytes above the number: the one-byte 0xFE becomes 2^64 - 2, which
    // adds like -2. Width 8 is left out because a shift by 64 is undefined.
    if (isSigned && width != 0 && width < 8 && (p[width - 1] & 0x80) != 0) value |= kAllOnes << (8 * width);
    return value;
}

}  // namespace

NtfsStream decodeRunList(const NtfsAttribute& attribute, std::uint64_t clusterSize, std::uint64_t totalClusters,
                         NtfsBudgets& budgets) {
    const std::uint16_t flags = attributeFlags(attribute);
    if ((flags & kCompressedOrEncrypted) != 0) throw ToolError("compressed or encrypted NTFS stream is not supported");
    NtfsStream stream;
    if (!isNonResident(attribute)) {
        stream.residentBytes = residentValue(attribute);
        stream.dataSize = stream.initializedSize = stream.residentBytes.size();
        return stream;
    }
    stream.nonResident = true;
    const std::vector<std::uint8_t>& a = attribute.bytes;
    const bool sparseFlag = (flags & kSparseAttribute) != 0;
    // A sparse stream may span more clusters than the volume has. Its limit only keeps limit *
    // clusterSize within a signed 64-bit number, so the byte products below cannot overflow.
    const std::uint64_t limit =
        sparseFlag ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / clusterSize : totalClusters;
    const std::uint64_t lowest = core::loadLe64(a.data() + 16);
    const std::uint64_t highest = core::loadLe64(a.data() + 24);
    std::uint64_t p = core::loadLe16(a.data() + 32);
    // Only an extent starting at cluster 0 is accepted. Passing this check also proves more than
    // 64 bytes are present, which the three size reads below rely on.
    if (lowest != 0 || p < kNonResidentHeader || p >= a.size() ||
        (attribute.named && p < attributeNameEnd(attribute))) {
        throw ToolError("NTFS external or invalid stream extent");
    }
    const std::uint64_t allocatedSize = core::loadLe64(a.data() + 40);
    stream.dataSize = core::loadLe64(a.data() + 48);
    stream.initializedSize = core::loadLe64(a.data() + 56);
    // All ones stands for -1, a stream with no clusters; highest + 1 would wrap to 0.
    if (highest == kAllOnes) {
        if (stream.dataSize != 0 || stream.initializedSize != 0 || allocatedSize != 0 || a[p] != 0) {
            throw ToolError("inconsistent empty NTFS stream");
        }
        return stream;
    }
    if (highest >= limit) throw ToolError("NTFS stream extent exceeds reader limits");
    if (limit * clusterSize < stream.dataSize || stream.dataSize < stream.initializedSize) {
        throw ToolError("invalid NTFS stream size");
    }
    std::uint64_t clusters = 0;  // V: clusters mapped so far
    std::uint64_t current = 0;   // K: the cluster the last offset led to
    bool ended = false;
    while (p < a.size()) {
        const std::uint8_t header = a[p];
        if (header == 0) {
            ended = true;
            break;
        }
        budgets.spendPair();
        // The low half of the header sizes the length, the high half the offset. Bytes 21 18 34 56
        // (hex) give a one-byte length of 24 clusters and a two-byte offset of 0x5634, 22068.
        const unsigned lengthSize = header & 0x0F;
        const unsigned offsetSize = header >> 4;
        if (lengthSize == 0 || lengthSize > 8 || offsetSize > 8 || a.size() - p - 1 < lengthSize + offsetSize) {
            throw ToolError("invalid NTFS mapping pair");
        }
        const std::uint64_t length = loadVariable(a.data() + p + 1, lengthSize, false);
        if (length == 0 || length > limit - clusters) throw ToolError("invalid NTFS run length");
        NtfsRun run;
        run.fileOffset = clusters * clusterSize;
        run.length = length * clusterSize;
        // A hole leaves `current` alone, so the next offset still counts from the last placed run.
        if (offsetSize == 0) {
            if (!sparseFlag) throw ToolError("NTFS sparse run lacks sparse attribute flag");
            run.sparse = true;
        } else {
            const std::uint64_t offset = loadVariable(a.data() + p + 1 + lengthSize, offsetSize, true);
            // Offsets are relative to the previous run. A negative one is tested by its magnitude,
            // then the unsigned addition below wraps into a subtraction.
            if ((offset >> 63) != 0) {
                if (0 - offset > current) throw ToolError("negative NTFS cluster address");
            } else if (offset > totalClusters - current) {
                throw ToolError("NTFS cluster address overflow");
            }
            current += offset;
            if (current >= totalClusters || length > totalClusters - current)
                throw ToolError("NTFS run outside volume");
            run.volumeOffset = current * clusterSize;
        }
        stream.runs.push_back(run);
        clusters += length;
        p += 1 + lengthSize + offsetSize;
    }
    // Needs a terminator, exactly the promised number of clusters, and enough of them for the data
    // size.
    if (!ended || clusters != highest + 1 || clusters * clusterSize < stream.dataSize) {
        throw ToolError("incomplete NTFS run list");
    }
    return stream;
}

}  // namespace ovl::fs::ntfs
