/*
 * Presents one disk whose bytes come from a base source, except where a mapping redirects a range
 * to another source. Both read and readAt cut a request into pieces with splitRange and hand each
 * piece to its source's readAt, so the underlying sources' own positions play no part. Only read
 * recovers: it retries a failed piece by sector, zero-fills, records and advances the position,
 * while readAt just reports the failure. The splitting relies on the order and bounds that the
 * constructor establishes.
 */
#include "sources/composite_block_source.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/tool_error.h"
#include "core/control.h"
#include "sources/aligned_buffer.h"

namespace ovl::sources {
namespace {

// A negative timeout becomes 0; a plain cast would turn -1 into 4294967295 ms.
std::uint32_t timeoutValue(std::int32_t ms) { return ms < 0 ? 0u : static_cast<std::uint32_t>(ms); }

}  // namespace

CompositeBlockSource::CompositeBlockSource(std::unique_ptr<BlockSource> base, std::vector<CompositeMapping> mappings,
                                           std::int32_t blockTimeoutMs, std::int32_t sectorTimeoutMs)
    : base_(std::move(base)),
      mappings_(std::move(mappings)),
      blockTimeoutMs_(blockTimeoutMs),
      sectorTimeoutMs_(sectorTimeoutMs) {
    if (!base_) throw ToolError("composite source needs a base source");
    std::stable_sort(mappings_.begin(), mappings_.end(),
                     [](const CompositeMapping& a, const CompositeMapping& b) { return a.diskOffset < b.diskOffset; });
    const std::uint64_t sector = base_->sectorSize();
    std::uint64_t previousEnd = 0;
    for (const auto& m : mappings_) {
        if (!m.source) throw ToolError("composite mapping has no source");
        if (m.length == 0) throw ToolError("composite mapping is empty");
        if (m.diskOffset % sector != 0 || m.length % sector != 0 || m.sourceOffset % sector != 0) {
            throw ToolError("composite mapping is not sector-aligned");
        }
        // Touching mappings pass: after one that ends at 8192, a start of 8192 is accepted and a
        // start of 7680 throws. Comparing with the previous end alone is enough because the list
        // is sorted.
        if (m.diskOffset < previousEnd) throw ToolError("composite mappings overlap");
        // The first test keeps diskOffset + length from wrapping, which would let a huge length
        // pass the second.
        if (m.length > std::numeric_limits<std::uint64_t>::max() - m.diskOffset ||
            m.diskOffset + m.length > base_->size()) {
            throw ToolError("composite mapping extends past the disk");
        }
        // The subtraction is evaluated only once sourceOffset is known to lie within the source,
        // so it cannot underflow.
        if (m.sourceOffset > m.source->size() || m.source->size() - m.sourceOffset < m.length) {
            throw ToolError("composite mapping extends past its source");
        }
        if (m.source->sectorSize() != sector) {
            throw ToolError("composite mapping source has a different sector size");
        }
        previousEnd = m.diskOffset + m.length;
    }
}

CompositeBlockSource::~CompositeBlockSource() = default;

// Walks the range and the sorted mappings together. With one mapping of 8192 bytes at disk offset
// 4096 and sourceOffset 0, a request for 16384 bytes at 0 gives base 0 (4096 bytes), mapping
// source 0 (8192 bytes) and base 12288 (4096 bytes). The range is not checked here; read and
// readAt clamp it to the disk first.
std::vector<CompositePiece> CompositeBlockSource::splitRange(std::uint64_t offset, std::uint64_t length) const {
    std::vector<CompositePiece> pieces;
    const std::uint64_t end = offset + length;
    // Finds the first mapping that ends after offset, which either contains offset or lies ahead
    // of it. The binary search is valid because sorted, disjoint mappings also have ascending
    // ends.
    auto current = std::lower_bound(
        mappings_.begin(), mappings_.end(), offset,
        [](const CompositeMapping& m, std::uint64_t value) { return m.diskOffset + m.length <= value; });
    while (offset < end) {
        if (current != mappings_.end() && offset >= current->diskOffset) {
            const std::uint64_t mappingEnd = current->diskOffset + current->length;
            const std::uint64_t pieceEnd = std::min(mappingEnd, end);
            pieces.push_back(
                {current->source.get(), current->sourceOffset + (offset - current->diskOffset), pieceEnd - offset});
            if (pieceEnd == mappingEnd) ++current;
            offset = pieceEnd;
        } else {
            // In a gap the base serves up to the next mapping or the end of the request; its
            // offsets equal the disk's.
            const std::uint64_t pieceEnd = current != mappings_.end() ? std::min(current->diskOffset, end) : end;
            pieces.push_back({base_.get(), offset, pieceEnd - offset});
            offset = pieceEnd;
        }
    }
    return pieces;
}

void CompositeBlockSource::throwDisconnected(std::uint64_t offset) const {
    throw DeviceDisconnectedError("the source stopped answering at offset " + std::to_string(offset) +
                                  ": it was unplugged or its bridge reset. The capture is checkpointed; "
                                  "reconnect the drive and resume.");
}

// position_ moves only after the last piece, so a disconnection or cancellation midway leaves it
// at the start of the request.
std::uint64_t CompositeBlockSource::read(void* buffer, std::uint64_t length) {
    const std::uint64_t total = size();
    if (position_ >= total) return 0;
    const std::uint64_t n = std::min(length, total - position_);
    const std::uint64_t sector = sectorSize();
    // Only a read that reaches the end of the disk may have a partial sector; elsewhere it would
    // leave position_ unaligned for the next read.
    if (n % sector != 0 && position_ + n < total) {
        throw ToolError("CompositeBlockSource::read: non-final read must be sector-aligned");
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint64_t done = 0;
    for (const auto& piece : splitRange(position_, n)) {
        const ReadResult r =
            piece.source->readAt(piece.sourceOffset, bytes + done, piece.length, timeoutValue(blockTimeoutMs_));
        if (r.deviceGone) throwDisconnected(position_ + done);
        if (!r.ok) {
            // Each sector is retried alone, so one bad sector costs only itself. For a 4096-byte
            // piece with 512-byte sectors, a failure of the third retry zeroes 512 bytes at i =
            // 1024 and records them under their composite disk offset, not the piece's source
            // offset.
            for (std::uint64_t i = 0; i < piece.length; i += sector) {
                core::throwIfCancelled("sector-by-sector recovery");
                const std::uint64_t len = std::min(sector, piece.length - i);
                const ReadResult r2 =
                    piece.source->readAt(piece.sourceOffset + i, bytes + done + i, len, timeoutValue(sectorTimeoutMs_));
                if (r2.deviceGone) throwDisconnected(position_ + done + i);
                if (!r2.ok) {
                    std::memset(bytes + done + i, 0, len);
                    zeroFilledBytes_ += len;
                    recordBadRegion(badRegions_, position_ + done + i, len);
                }
            }
        }
        done += piece.length;
    }
    position_ += n;
    return n;
}

ReadResult CompositeBlockSource::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                        std::uint32_t timeoutMs) {
    const std::uint64_t total = size();
    if (offset >= total) throw ToolError("CompositeBlockSource::readAt: offset past end");
    const std::uint64_t sector = sectorSize();
    if (offset % sector != 0) throw ToolError("CompositeBlockSource::readAt: offset is not sector-aligned");
    const std::uint64_t n = std::min(length, total - offset);
    const auto pieces = splitRange(offset, n);
    // A range served by one source is read straight into the caller's buffer, and that source's
    // result is returned unchanged.
    if (pieces.size() == 1) return pieces.front().source->readAt(pieces.front().sourceOffset, buffer, n, timeoutMs);

    // Pieces are gathered here first, so that a failure in a later piece leaves the caller's
    // buffer untouched.
    AlignedBuffer temporary(n, std::max<std::uint64_t>(4096, sector));
    std::uint64_t sum = 0;
    for (const auto& piece : pieces) {
        const ReadResult r = piece.source->readAt(piece.sourceOffset, temporary.data() + sum, piece.length, timeoutMs);
        if (r.deviceGone) return r;
        if (!r.ok) {
            ReadResult failed;
            failed.timedOut = r.timedOut;
            failed.errorCode = r.errorCode;
            return failed;
        }
        sum += r.bytesRead;
        // Stops at a short piece, because bytes appended after it would land at the wrong offset.
        if (r.bytesRead < piece.length) break;
    }
    if (sum > 0) std::memcpy(buffer, temporary.data(), sum);
    ReadResult result;
    result.ok = true;
    result.bytesRead = sum;
    return result;
}

void CompositeBlockSource::seekTo(std::uint64_t offset) {
    if (offset % sectorSize() != 0) throw ToolError("CompositeBlockSource::seekTo: offset is not sector-aligned");
    if (offset > size()) throw ToolError("CompositeBlockSource::seekTo: offset past end");
    position_ = offset;
}

}  // namespace ovl::sources
