// Where a file's bytes lie: its stream's runs placed cluster by cluster against the cluster
// bitmap, and the volume's allocation map from the same bitmap.
#include <algorithm>

#include "base/tool_error.h"
#include "core/control.h"
#include "fs/layout_state.h"
#include "fs/ntfs/ntfs_reader.h"
#include "fs/segment_append.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::ntfs {

namespace {

constexpr const char* kUnallocatedDetail = "NTFS data references an unallocated cluster";

}  // namespace

// Picks the stream, maps its runs up to the initialized size, adds a hole for the rest, and last
// of all derives the gaps from the finished segments.
fs::FileLayout NtfsReader::layout(const fs::ImageFile& file) {
    const NtfsEntry& entry = entryOf(file.identity);
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.unsupportedReason);
    fs::FileLayout layout;
    // A folder has no data of its own, but a named stream of a folder has bytes like any stream.
    if (entry.directory && file.streamName.empty()) return layout;
    const NtfsStream* stream = &entry.unnamedStream;
    if (!file.streamName.empty()) {
        const auto found = entry.namedStreams.find(file.streamName);
        if (found == entry.namedStreams.end()) throw ToolError("NTFS file has no stream of that name");
        stream = &found->second;
    }
    // Resident bytes came with the file record, so there are no clusters to place and no gaps to
    // look up.
    if (!stream->nonResident) {
        layout.inlineBytes = stream->residentBytes;
        return layout;
    }
    const std::uint64_t clusterSize = geometry_.clusterSize;
    std::uint64_t position = 0;
    std::uint64_t steps = 0;
    for (const NtfsRun& run : stream->runs) {
        if (position >= stream->initializedSize) break;
        // With an initialized size of 6000 and one run of 8192 bytes in 4096-byte clusters, 6000
        // bytes count and become pieces of 4096 and 1904.
        const std::uint64_t contribution = std::min(stream->initializedSize - position, run.length);
        // A sparse run has no clusters behind it, so it costs no steps and is not looked up in the
        // bitmap.
        if (run.sparse) {
            fs::appendSegment(layout.segments, fs::holeSegment(position, contribution));
            position += contribution;
            continue;
        }
        for (std::uint64_t inside = 0; inside < contribution; inside += clusterSize) {
            // The count runs over the whole stream, not per run, so many short runs cannot get
            // round the limit.
            if (++steps > kMaxLayoutSteps) throw ToolError("NTFS payload exceeds traversal limit");
            core::throwIfCancelledAtInterval("mapping NTFS data");
            fs::LayoutSegment piece;
            piece.fileOffset = position + inside;
            piece.length = std::min(clusterSize, contribution - inside);
            if (clusterAllocated((run.volumeOffset + inside) / clusterSize)) {
                piece.imageOffset = volume_.imageOffset(run.volumeOffset + inside);
            } else {
                // The piece keeps its place in the file and becomes a gap below; one unallocated
                // cluster does not make the rest of the file unreadable.
                piece.missing = true;
                layout.detail = kUnallocatedDetail;
            }
            fs::appendSegment(layout.segments, piece);
        }
        position += contribution;
    }
    // Runs that stop short of the initialized size leave bytes with no known place, which is an
    // error and not a hole.
    if (position < stream->initializedSize) throw ToolError("incomplete NTFS payload mapping");
    // Bytes past the initialized size were never written and read as zeros: 6000 initialized of
    // 10000 gives a hole of 4000 at 6000.
    if (stream->initializedSize < stream->dataSize) {
        fs::appendSegment(layout.segments,
                          fs::holeSegment(stream->initializedSize, stream->dataSize - stream->initializedSize));
    }
    for (const fs::LayoutSegment& segment : layout.segments) {
        core::throwIfCancelledAtInterval("mapping NTFS missing ranges");
        if (segment.missing) {
            fs::appendGap(layout, {segment.fileOffset, segment.length});
        } else if (!segment.sparse) {
            for (const sources::BadRegion& bad :
                 volume_.image().unreadableRanges(segment.imageOffset, segment.length)) {
                // Bad regions come in image offsets and gaps are file offsets. For a segment at
                // file offset 4096 and image offset 100000, a bad region at 100512 becomes a gap
                // at 4608.
                fs::appendGap(layout, {segment.fileOffset + (bad.offset - segment.imageOffset), bad.length});
            }
        }
    }
    fs::settleLayoutState(layout, file.size);
    return layout;
}

std::vector<sources::BadRegion> NtfsReader::allocatedRanges() {
    std::vector<sources::BadRegion> map;
    const std::uint64_t clusterSize = geometry_.clusterSize;
    // Runs of set bits become one range each: the same map as one range per cluster.
    std::uint64_t runStart = 0;
    std::uint64_t runLength = 0;
    for (std::uint64_t c = 0; c < geometry_.totalClusters; ++c) {
        // Tested before free clusters are skipped, so a long free stretch can still be cancelled.
        if (c % 4096 == 0) core::throwIfCancelled("reading NTFS allocation");
        if (!clusterAllocated(c)) continue;
        const std::uint64_t offset = volume_.imageOffset(c * clusterSize);
        // Ranges join when they touch in the image: with 4096-byte clusters, set clusters 5 and 6
        // give one range of 8192 bytes, and cluster 8 starts another.
        if (runLength != 0 && runStart + runLength == offset) {
            runLength += clusterSize;
            continue;
        }
        // The first set cluster arrives here with no run open, so this call also passes a length
        // of zero.
        image::addAllocatedRange(map, runStart, runLength);
        runStart = offset;
        runLength = clusterSize;
    }
    // The last run has no later cluster to close it; on a volume with no set bits the length is
    // zero.
    image::addAllocatedRange(map, runStart, runLength);
    return map;
}

}  // namespace ovl::fs::ntfs
