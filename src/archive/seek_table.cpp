/*
 * Builds, measures and decodes the table of frame sizes that closes a chunk file. The layout is an
 * 8-byte head (magic and frame size), the entries, then a 9-byte footer holding the count, the
 * descriptor and a second magic. Decoding starts from the footer, because only its count and
 * descriptor tell how far back the table begins. A table in memory and a table on disk pass
 * through the same shape test and entry decoder, and they differ only in how the bytes arrive.
 */
#include "archive/seek_table.h"

#include <algorithm>
#include <string>

#include "archive/chunk_file.h"
#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/paths.h"
#include "platform/file_read.h"

namespace ovl::archive {
namespace {

constexpr std::uint8_t kChecksumFlag = 0x80;
// Bits 2 to 6 of the descriptor; the two lowest bits are not examined, so a table that sets them
// is still accepted.
constexpr std::uint8_t kReservedBits = 0x7C;

std::uint64_t entrySize(std::uint8_t descriptor) { return (descriptor & kChecksumFlag) != 0 ? 12 : 8; }

struct TableShape {
    std::uint64_t count = 0;
    std::uint64_t stride = 0;
};

// The tests of a table whose footer carries the seekable magic, in their fixed order, from
// its first eight bytes, its footer and its size.
TableShape checkTableShape(const std::uint8_t* head, const std::uint8_t* footer, std::uint64_t tableSize) {
    TableShape shape;
    // Widened to 64 bits before any multiplication: the largest 32-bit count times a stride of 12
    // still fits, so the size tests below cannot wrap.
    shape.count = core::loadLe32(footer);
    const std::uint8_t descriptor = footer[4];
    if ((descriptor & kReservedBits) != 0) throw ToolError("seek table descriptor has reserved bits set");
    shape.stride = entrySize(descriptor);
    if (shape.count * shape.stride + kSeekTableMinimumSize > tableSize) {
        throw ToolError("seek table claims more frames than the file holds");
    }
    if (core::loadLe32(head) != kSeekTableSkippableMagic) {
        throw ToolError("seek table is not inside a zstd skippable frame");
    }
    // The size field leaves out the 8 head bytes but counts the 9 footer bytes. Two entries
    // without checksums give 2 * 8 + 9 = 25, and with checksums 2 * 12 + 9 = 33.
    if (core::loadLe32(head + 4) != shape.count * shape.stride + 9) {
        throw ToolError("seek table's frame size disagrees with its footer");
    }
    return shape;
}

// Compressed then decompressed size from each entry; a checksum after them is skipped.
void decodeEntries(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t stride,
                   std::vector<SeekTableEntry>& out) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = bytes + i * stride;
        out.push_back({core::loadLe32(entry), core::loadLe32(entry + 4)});
    }
}

}  // namespace

std::uint64_t seekTableByteCount(std::uint64_t frameCount) {
    // The limit applies to the 32-bit size field, 8 * n + 9. It comes to 536870910 frames, whose
    // field is 4294967289; one frame more would give 4294967297, which no longer fits.
    constexpr std::uint64_t kMaxFrames = (0xFFFFFFFFull - 9) / 8;
    if (frameCount > kMaxFrames) throw ToolError("seek table would need more than 4 GiB");
    return 8 * frameCount + kSeekTableMinimumSize;
}

// An empty span still yields a complete 17-byte table, which reads back as present with no
// entries. The byte count is taken first because its limit is what lets the size field and the
// frame count be narrowed to 32 bits below.
std::vector<std::uint8_t> writeSeekTable(std::span<const SeekTableEntry> frames) {
    const std::uint64_t total = seekTableByteCount(frames.size());
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    core::appendLe32(out, kSeekTableSkippableMagic);
    core::appendLe32(out, static_cast<std::uint32_t>(total - 8));
    for (const auto& frame : frames) {
        core::appendLe32(out, frame.compressedSize);
        core::appendLe32(out, frame.decompressedSize);
    }
    core::appendLe32(out, static_cast<std::uint32_t>(frames.size()));
    out.push_back(0x00);  // descriptor: no checksums
    core::appendLe32(out, kSeekableMagic);
    return out;
}

std::optional<std::uint64_t> seekTableSizeFromFooter(std::span<const std::uint8_t, kSeekTableFooterSize> footer,
                                                     std::uint64_t fileSize, std::string_view pathText) {
    if (core::loadLe32(footer.data() + 5) != kSeekableMagic) return std::nullopt;
    const std::uint64_t count = core::loadLe32(footer.data());
    // The stride has to come from the descriptor, as a table with checksums reaches further back:
    // two frames take 33 bytes without them and 41 with them. Reserved bits are left for
    // checkTableShape to refuse.
    const std::uint64_t tableSize = count * entrySize(footer[4]) + kSeekTableMinimumSize;
    // Callers subtract the result from the file size to find the table's start, so a larger claim
    // must stop here or that subtraction would wrap.
    if (tableSize > fileSize) {
        throw ToolError("seek table claims more frames than the file holds: " + std::string(pathText));
    }
    return tableSize;
}

SeekTable parseSeekTable(std::span<const std::uint8_t> table) {
    const std::size_t size = table.size();
    // The length is tested first, since the footer offsets are subtracted from it. The span must
    // begin at the table's first byte, because the head is read from its front.
    if (size < kSeekTableMinimumSize || core::loadLe32(table.data() + size - 4) != kSeekableMagic) return {};
    const TableShape shape = checkTableShape(table.data(), table.data() + size - kSeekTableFooterSize, size);
    SeekTable result;
    result.present = true;
    // Reserving comes after the shape test, when the count is known to fit within the bytes that
    // were passed in.
    result.entries.reserve(static_cast<std::size_t>(shape.count));
    decodeEntries(table.data() + 8, shape.count, shape.stride, result.entries);
    return result;
}

SeekTable readSeekTable(const std::filesystem::path& chunkPath) {
    const std::string pathText = core::pathToUtf8(chunkPath);
    ChunkFile file;
    if (!file.open(chunkPath)) throw ToolError("cannot open chunk: " + pathText);
    std::uint64_t fileSize = 0;
    if (platform::openFileSize(file.descriptor(), fileSize) != 0) throw ToolError("cannot read the end of " + pathText);
    // Such a file cannot hold even an empty table, and the footer offset below would wrap for a
    // file shorter than 9 bytes.
    if (fileSize < kSeekTableMinimumSize) return {};

    // A failed or short read gets the seek table's own message, naming what was being read.
    std::vector<std::uint8_t> buffer;
    // Every call reuses the one buffer, so whatever is needed later must be copied or decoded
    // before the next read.
    auto readAt = [&](std::uint64_t offset, std::size_t length, const std::string& error) {
        try {
            readChunkBytes(file, offset, buffer, length);
        } catch (const ToolError&) {
            throw ToolError(error);
        }
    };

    readAt(fileSize - kSeekTableFooterSize, kSeekTableFooterSize, "cannot read the end of " + pathText);
    std::uint8_t footer[kSeekTableFooterSize];
    // Kept apart because reading the head overwrites the buffer, while checkTableShape needs head
    // and footer together. The copy relies on the buffer holding exactly the 9 bytes asked for.
    std::copy(buffer.begin(), buffer.end(), footer);
    const auto tableSize = seekTableSizeFromFooter(footer, fileSize, pathText);
    if (!tableSize) return {};

    // The table is read in bounded pieces: its head and footer decide its shape, and the
    // entries are decoded as they arrive, so a damaged footer cannot make us hold its claim.
    const std::string readError = "cannot read the seek table of " + pathText;
    const std::uint64_t tableStart = fileSize - *tableSize;
    readAt(tableStart, 8, readError);
    const TableShape shape = checkTableShape(buffer.data(), footer, *tableSize);

    SeekTable result;
    result.present = true;
    // One piece is at most 512 KiB of 8-byte entries, or 768 KiB of 12-byte ones.
    constexpr std::uint64_t kEntriesPerPiece = 65536;
    for (std::uint64_t done = 0; done < shape.count;) {
        // The last piece is cut to what remains, so the footer is never decoded as entries. With
        // 70000 entries of 8 bytes, the first pass takes 65536 and the second takes 4464, starting
        // 524288 bytes after the first entry.
        const std::uint64_t n = std::min(kEntriesPerPiece, shape.count - done);
        readAt(tableStart + 8 + done * shape.stride, static_cast<std::size_t>(n * shape.stride), readError);
        decodeEntries(buffer.data(), n, shape.stride, result.entries);
        done += n;
    }
    return result;
}

}  // namespace ovl::archive
