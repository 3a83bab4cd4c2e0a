#include "integrity/raw_image_extraction.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "archive/archive_path_rules.h"
#include "archive/checksum_lookup.h"
#include "archive/file_hash.h"
#include "archive/frame_sizing.h"
#include "archive/manifest_check.h"
#include "archive/manifest_reader.h"
#include "archive/seek_table.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/block_output.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "core/log.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/process_id.h"
#include "platform/refused_file.h"

namespace ovl::integrity {
namespace {

struct DStreamDeleter {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};
using DecoderStream = std::unique_ptr<ZSTD_DStream, DStreamDeleter>;

DecoderStream createDecoder() {
    DecoderStream stream(ZSTD_createDStream());
    if (!stream) throw ToolError("ZSTD_createDStream failed");
    const std::size_t init = ZSTD_initDStream(stream.get());
    if (ZSTD_isError(init)) throw ToolError(std::string("ZSTD_initDStream: ") + ZSTD_getErrorName(init));
    return stream;
}

platform::FileHandle openChunk(const std::filesystem::path& path) {
    platform::FileHandle file;
    if (const int error = platform::openForReading(path, file); error != 0) {
        throw ToolError("cannot open chunk: " + core::pathToUtf8(path));
    }
    return file;
}

// The frames of `frameSpan` raw bytes that `length` raw bytes reach into (one when frames have no
// recorded span).
std::uint64_t framesSpanning(std::uint64_t length, std::uint64_t frameSpan) {
    return frameSpan == 0 ? 1 : length / frameSpan + (length % frameSpan != 0 ? 1 : 0);
}

void recordGap(SalvageReport& report, const archive::ChunkRecord& chunk, std::uint64_t frame, std::uint64_t rawOffset,
               std::uint64_t rawLength, std::string reason) {
    report.bytesLost += rawLength;
    report.gaps.push_back({chunk.filename, frame, rawOffset, rawLength, std::move(reason)});
}

// How the chunk's raw bytes fall into frames: every frame decodes to the frame span but the
// chunk's last, which takes the rest.
struct FrameShape {
    std::uint64_t span = 0;
    std::uint64_t count = 0;
    std::uint64_t lastLength = 0;

    FrameShape(std::uint64_t rawCovered, std::uint64_t frameSpan) {
        if (rawCovered == 0) return;
        span = frameSpan != 0 ? frameSpan : rawCovered;
        count = rawCovered / span + (rawCovered % span != 0 ? 1 : 0);
        lastLength = rawCovered - span * (count - 1);
    }
    std::uint64_t lengthOf(std::uint64_t frame) const { return frame + 1 < count ? span : lastLength; }
};

// What decoding a stretch of the chunk file came to.
struct RangeDecode {
    std::string failure;         // empty when it decoded
    std::uint64_t consumed = 0;  // compressed bytes taken
    std::uint64_t produced = 0;  // raw bytes given
};

// Decodes the `length` bytes of the chunk file from `offset` as zstd frames (only the first one
// with `firstFrameOnly`) as a stream, so that no frame size makes it allocate: no more than
// `rawLimit` bytes come out, into `output` when one is given. It fails unless what it took ends
// with a whole frame, whose checksum the decoder has checked.
RangeDecode decodeRange(int chunkFile, std::uint64_t offset, std::uint64_t length, std::uint64_t rawLimit,
                        bool firstFrameOnly, core::BlockOutput* output) {
    const DecoderStream decoder = createDecoder();
    const std::size_t inSize = ZSTD_DStreamInSize();
    const std::size_t outSize = ZSTD_DStreamOutSize();
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[inSize]);
    const std::unique_ptr<std::uint8_t[]> decoded(new std::uint8_t[outSize]);
    RangeDecode result;
    const auto take = [&](std::size_t count) {
        if (count > rawLimit - result.produced) {
            result.failure = "frame decodes to more than the " + std::to_string(rawLimit) + " bytes it may take";
            return false;
        }
        if (output != nullptr) output->append(decoded.get(), count);
        result.produced += count;
        return true;
    };
    std::size_t code = 1;  // the decoder's last answer: 0 at the end of a frame
    bool ended = false;
    std::uint64_t read = 0;
    while (!ended && read < length) {
        core::throwIfCancelled("salvage extraction");
        std::size_t got = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(inSize, length - read));
        const int error = platform::readAt(chunkFile, offset + read, input.get(), want, got);
        if (error != 0) {
            result.failure = "chunk file cannot be read (" + platform::formatSystemError(error) + ")";
            return result;
        }
        if (got == 0) {
            result.failure = "chunk file ends inside the frame";
            return result;
        }
        ZSTD_inBuffer in{input.get(), got, 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer out{decoded.get(), outSize, 0};
            code = ZSTD_decompressStream(decoder.get(), &out, &in);
            if (ZSTD_isError(code)) {
                result.failure = std::string("frame does not decode: ") + ZSTD_getErrorName(code);
                return result;
            }
            if (!take(out.pos)) return result;
            if (code == 0 && firstFrameOnly) {
                ended = true;
                break;
            }
        }
        result.consumed = read + in.pos;
        read += got;
    }
    // What the decoder still holds comes out; a frame that needs more bytes is cut short.
    while (code != 0) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        ZSTD_outBuffer out{decoded.get(), outSize, 0};
        code = ZSTD_decompressStream(decoder.get(), &out, &none);
        if (ZSTD_isError(code)) {
            result.failure = std::string("frame does not decode: ") + ZSTD_getErrorName(code);
            return result;
        }
        if (!take(out.pos)) return result;
        if (code != 0 && out.pos == 0) {
            result.failure = "the frame is cut short";
            return result;
        }
    }
    return result;
}

// The second, writing pass over a stretch that decoded whole: the file changing meanwhile
// would leave bytes in the image that no check saw.
void writeDecodedRange(int chunkFile, const archive::ChunkRecord& chunk, std::uint64_t offset,
                       const RangeDecode& checked, bool firstFrameOnly, core::BlockOutput& output) {
    const RangeDecode written =
        decodeRange(chunkFile, offset, checked.consumed, checked.produced, firstFrameOnly, &output);
    if (!written.failure.empty() || written.produced != checked.produced) {
        throw ToolError("chunk file " + chunk.filename + " changed while salvage read it");
    }
}

// The reason a frame of the layout could not be taken, or an empty text when its bytes went out.
// Only a frame that decodes whole to its raw length, checksum and all, puts a byte in the image.
std::string takeFrame(int chunkFile, const archive::ChunkRecord& chunk, const archive::FrameIndexEntry& frame,
                      std::vector<std::uint8_t>& compressed, std::vector<std::uint8_t>& raw,
                      core::BlockOutput& output) {
    const auto wrongLength = [&](std::uint64_t got) {
        return "frame decoded to " + std::to_string(got) + " bytes, not the " + std::to_string(frame.raw_length) +
               " the layout says";
    };
    // A frame larger than its compressed bytes can decode to is not held either: the manifest's
    // span says how large it should be, the chunk's bytes how large it can be.
    if (frame.raw_length > kSalvageFrameLimit || frame.compressed_length > kSalvageFrameLimit ||
        frame.raw_length > archive::largestDecodedBytes(frame.compressed_length)) {
        // Too large to hold: checked as a stream first, then decoded again into the image.
        const RangeDecode checked =
            decodeRange(chunkFile, frame.compressed_offset, frame.compressed_length, frame.raw_length, false, nullptr);
        if (!checked.failure.empty()) return checked.failure;
        if (checked.produced != frame.raw_length) return wrongLength(checked.produced);
        writeDecodedRange(chunkFile, chunk, frame.compressed_offset, checked, false, output);
        return {};
    }
    compressed.resize(static_cast<std::size_t>(frame.compressed_length));
    raw.resize(static_cast<std::size_t>(frame.raw_length));
    std::size_t got = 0;
    const int error = platform::readAt(chunkFile, frame.compressed_offset, compressed.data(), compressed.size(), got);
    if (error != 0) return "chunk file cannot be read (" + platform::formatSystemError(error) + ")";
    if (got < compressed.size()) return "chunk file is shorter than the frame index says";
    const std::size_t result = ZSTD_decompress(raw.data(), raw.size(), compressed.data(), compressed.size());
    if (ZSTD_isError(result)) return std::string("frame does not decode: ") + ZSTD_getErrorName(result);
    if (result != raw.size()) return wrongLength(result);
    output.append(raw.data(), raw.size());
    return {};
}

void salvageByFrames(int chunkFile, const archive::ChunkRecord& chunk,
                     const std::vector<archive::FrameIndexEntry>& frames, core::BlockOutput& output,
                     SalvageReport& report) {
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> raw;
    for (std::size_t n = 0; n < frames.size(); ++n) {
        core::throwIfCancelled("salvage extraction");
        const archive::FrameIndexEntry& frame = frames[n];
        std::string reason = takeFrame(chunkFile, chunk, frame, compressed, raw, output);
        if (reason.empty()) continue;
        output.appendZeros(frame.raw_length);
        report.framesLost += 1;
        core::logWarn("salvage: " + chunk.filename + " frame " + std::to_string(n) + " lost (" + reason + ")");
        recordGap(report, chunk, n, frame.raw_offset, frame.raw_length, std::move(reason));
    }
}

// Keeps the chunk's frames, one after another, up to the first that does not decode whole: for
// a chunk that matches its record but whose frames do not fall as its coverage and frame span
// imply. A frame's bytes go out only once the whole frame has decoded with its checksum.
void salvageByStream(int chunkFile, std::uint64_t fileSize, const archive::ChunkRecord& chunk,
                     std::uint64_t chunkRawOffset, std::uint64_t frameSpan, std::string reason,
                     core::BlockOutput& output, SalvageReport& report) {
    const std::uint64_t covered = chunk.raw_covered;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    while (count < covered && offset < fileSize) {
        core::throwIfCancelled("salvage extraction");
        const RangeDecode frame = decodeRange(chunkFile, offset, fileSize - offset, covered - count, true, nullptr);
        if (!frame.failure.empty() || frame.consumed == 0) {
            reason += "; stream breaks after " + std::to_string(count) +
                      " bytes: " + (frame.failure.empty() ? std::string("no frame") : frame.failure);
            break;
        }
        if (frame.produced != 0) writeDecodedRange(chunkFile, chunk, offset, frame, true, output);
        count += frame.produced;
        offset += frame.consumed;
    }
    if (count >= covered) return;
    const std::uint64_t missing = covered - count;
    output.appendZeros(missing);
    report.framesLost += framesSpanning(missing, frameSpan);
    core::logWarn("salvage: " + chunk.filename + " decoded " + std::to_string(count) + " of " +
                  std::to_string(covered) + " bytes (" + reason + ")");
    recordGap(report, chunk, frameSpan == 0 ? 0 : count / frameSpan, chunkRawOffset + count, missing,
              std::move(reason));
}

// Where the chunk's data frames must end, and the frames its seek table lists, read as the
// recovery guide's script reads them: the table's first byte when the file ends with a
// well-formed table (else the file's end), and its frames, placed one after another from the
// chunk file's first byte, only when it lists `count` of them.
struct ChunkSeekTable {
    std::uint64_t framesEnd = 0;
    std::vector<archive::FrameIndexEntry> frames;
};

ChunkSeekTable readChunkSeekTable(int chunkFile, std::uint64_t fileSize, const archive::ChunkRecord& chunk,
                                  std::uint64_t chunkRawOffset, const FrameShape& shape) {
    ChunkSeekTable table;
    table.framesEnd = fileSize;
    if (fileSize < archive::kSeekTableMinimumSize) return table;
    std::uint8_t footer[archive::kSeekTableFooterSize];
    std::size_t got = 0;
    if (platform::readAt(chunkFile, fileSize - sizeof footer, footer, sizeof footer, got) != 0 ||
        got != sizeof footer) {
        return table;
    }
    const std::uint64_t listed = core::loadLe32(footer);
    const std::uint8_t descriptor = footer[4];
    const std::uint64_t stride = (descriptor & 0x80) != 0 ? 12 : 8;
    const std::uint64_t tableSize = archive::kSeekTableMinimumSize + listed * stride;
    if (core::loadLe32(footer + 5) != archive::kSeekableMagic || (descriptor & 0x7C) != 0 || tableSize > fileSize) {
        return table;
    }
    const std::uint64_t start = fileSize - tableSize;
    std::uint8_t head[8];
    if (platform::readAt(chunkFile, start, head, sizeof head, got) != 0 || got != sizeof head ||
        core::loadLe32(head) != archive::kSeekTableSkippableMagic || core::loadLe32(head + 4) != tableSize - 8) {
        return table;
    }
    table.framesEnd = start;
    if (listed != shape.count) return table;
    // Read in pieces, so that the table costs no more memory than the frames it lists.
    constexpr std::uint64_t kEntriesPerPiece = 65536;
    std::vector<std::uint8_t> piece;
    std::uint64_t compressed = 0;
    for (std::uint64_t done = 0; done < listed;) {
        const std::uint64_t n = std::min(kEntriesPerPiece, listed - done);
        piece.resize(static_cast<std::size_t>(n * stride));
        if (platform::readAt(chunkFile, start + 8 + done * stride, piece.data(), piece.size(), got) != 0 ||
            got != piece.size()) {
            table.frames.clear();
            return table;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* entry = piece.data() + i * stride;
            const std::uint64_t length = core::loadLe32(entry);
            table.frames.push_back({chunk.filename, chunkRawOffset + (done + i) * shape.span, core::loadLe32(entry + 4),
                                    compressed, length});
            compressed += length;
        }
        done += n;
    }
    return table;
}

// The data frames found by walking the chunk's frame headers from its first byte, no more than
// one beyond `count`, and where and why the walk broke off (nothing when it reached the end).
struct FrameWalk {
    std::vector<archive::FrameIndexEntry> frames;
    bool broken = false;
    std::uint64_t brokenAt = 0;
};

FrameWalk walkFrameHeaders(int chunkFile, std::uint64_t fileSize, const archive::ChunkRecord& chunk,
                           std::uint64_t chunkRawOffset, const FrameShape& shape) {
    std::vector<std::uint8_t> buffer;
    const archive::ChunkByteSource read = [&](std::uint64_t offset, std::size_t length) {
        buffer.resize(length);
        std::size_t got = 0;
        if (platform::readAt(chunkFile, offset, buffer.data(), length, got) != 0 || got != length) {
            throw ToolError("chunk file cannot be read at byte " + std::to_string(offset));
        }
        return static_cast<const std::uint8_t*>(buffer.data());
    };
    FrameWalk walk;
    std::uint64_t at = 0;
    while (at < fileSize && walk.frames.size() <= shape.count) {
        core::throwIfCancelled("salvage extraction");
        std::optional<archive::SizedFrame> frame;
        try {
            frame = archive::sizeFrameByHeaders(read, at, std::min(fileSize - at, archive::kFrameScanLimit), true);
        } catch (const ToolError&) {
            frame.reset();
        }
        if (!frame || frame->size == 0 || frame->size > fileSize - at) {
            walk.broken = true;
            walk.brokenAt = at;
            return walk;
        }
        if (!frame->skippable) {
            const std::uint64_t n = walk.frames.size();
            walk.frames.push_back({chunk.filename, chunkRawOffset + n * shape.span,
                                   n < shape.count ? shape.lengthOf(n) : 0, at, frame->size});
        }
        at += frame->size;
    }
    return walk;
}

// What to do about a chunk that does not decode, after the frame where it breaks (numbered from
// 0, as salvage numbers them) and where that frame starts in the file.
std::string damagedChunkAdvice(const std::filesystem::path& archiveDir, std::uint64_t frame, std::uint64_t frameStart) {
    const std::string archive = core::pathToUtf8(archiveDir);
    return "frame " + std::to_string(frame) + " (at byte " + std::to_string(frameStart) +
           " of the file): run \"ostrandvale-cli repair " + archive +
           "\" to rebuild it, or \"ostrandvale-cli extract " + archive +
           " <output.img> --salvage\" to take what still decodes";
}

// The decoder's own words first, then the chunk, the frame and the two ways on.
[[noreturn]] void refuseUndecodableChunk(const std::filesystem::path& archiveDir, const std::filesystem::path& chunk,
                                         std::size_t code, std::uint64_t frame, std::uint64_t frameStart) {
    throw ToolError(std::string("ZSTD_decompressStream: ") + ZSTD_getErrorName(code) + " in chunk file " +
                    core::pathToUtf8(chunk) + " at " + damagedChunkAdvice(archiveDir, frame, frameStart));
}

// A chunk cut short inside a frame is named itself, not the next chunk whose bytes would follow.
[[noreturn]] void refuseCutChunk(const std::filesystem::path& archiveDir, const std::filesystem::path& chunk,
                                 std::uint64_t frame, std::uint64_t frameStart) {
    throw ToolError("chunk file " + core::pathToUtf8(chunk) + " ends inside " +
                    damagedChunkAdvice(archiveDir, frame, frameStart) + " (the frame is cut short)");
}

void offerProgress(core::ProgressThrottle& throttle, std::uint64_t written, std::uint64_t rawSize) {
    if (!core::porcelainMode() || rawSize == 0) return;
    const double percent = static_cast<double>(written) * 100.0 / static_cast<double>(rawSize);
    if (throttle.shouldEmit(percent)) core::emitProgress("extract", percent, written, rawSize);
}

void streamChunk(ZSTD_DStream* decoder, const std::filesystem::path& archiveDir, const std::filesystem::path& path,
                 std::uint8_t* input, std::size_t inSize, core::BlockOutput& output, std::uint64_t rawSize,
                 core::ProgressThrottle& throttle) {
    const platform::FileHandle file = openChunk(path);
    std::uint64_t offset = 0;
    // The frame being decoded, counted from 0 in this chunk, and where it starts in the file.
    std::uint64_t frame = 0;
    std::uint64_t frameStart = 0;
    std::size_t code = 0;  // the decoder's last answer: 0 between frames
    for (;;) {
        core::throwIfCancelled("image extraction");
        std::size_t got = 0;
        const int error = platform::readAt(file.get(), offset, input, inSize, got);
        if (error != 0) {
            throw ToolError("error reading chunk " + core::pathToUtf8(path) + " (" +
                            platform::formatSystemError(error) + ")");
        }
        if (got == 0) break;
        ZSTD_inBuffer in{input, got, 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer out{output.space(), output.room(), 0};
            code = ZSTD_decompressStream(decoder, &out, &in);
            if (ZSTD_isError(code)) {
                refuseUndecodableChunk(archiveDir, path, code, frame, frameStart);
            }
            output.commit(out.pos);
            if (code == 0) {
                ++frame;
                frameStart = offset + in.pos;
            }
        }
        offset += got;
        offerProgress(throttle, output.written(), rawSize);
    }
    // Every chunk ends with a whole frame: what the decoder still holds is passed on, and a frame
    // that needs more bytes is cut short here, not blamed on the next chunk's first bytes.
    while (code != 0) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        ZSTD_outBuffer out{output.space(), output.room(), 0};
        code = ZSTD_decompressStream(decoder, &out, &none);
        if (ZSTD_isError(code)) {
            refuseUndecodableChunk(archiveDir, path, code, frame, frameStart);
        }
        output.commit(out.pos);
        if (code != 0 && out.pos == 0) {
            refuseCutChunk(archiveDir, path, frame, frameStart);
        }
    }
}

// The damage of a chunk that was read whole and hashed to another SHA-256 than its record.
constexpr std::string_view kHashDiffers = "does not match its recorded hash";

// Why salvage takes the chunk as damaged, or an empty text when it matches its recorded hash
// (or has none). A chunk that cannot be opened or read whole is salvaged too, so that one lost
// file does not lose the whole image.
std::string salvageDamage(const std::filesystem::path& path, const archive::ChunkRecord& chunk) {
    platform::FileStatus status;
    int error = 0;
    try {
        error = platform::fileStatus(path, status);
    } catch (const platform::RefusedFileError& refusal) {
        return std::string("cannot be hashed (") + refusal.what() + ")";
    }
    if (error == ENOENT || (error == 0 && status.kind == platform::FileStatus::Kind::missing)) return "is missing";
    if (chunk.sha256.empty()) return {};
    try {
        if (archive::sha256FileWithin(path, chunk.compressed_size) == chunk.sha256) return {};
    } catch (const ToolError& e) {
        return std::string("cannot be hashed (") + e.what() + ")";
    }
    return std::string(kHashDiffers);
}

std::atomic<std::uint32_t> temporaryCounter{0};

// Removes the temporaries of `outputPath` that killed runs left (full-size images nothing else
// would delete): those whose process is gone. A running extraction's temporary stays.
void removeStaleTemporaries(const std::filesystem::path& outputPath) {
    const std::string sample = core::pathToUtf8(core::atomicTemporaryPath(outputPath, 0, 0).filename());
    const std::string prefix = sample.substr(0, sample.size() - std::string_view("0.0").size());
    const std::filesystem::path folder =
        outputPath.has_parent_path() ? outputPath.parent_path() : std::filesystem::path(".");
    std::vector<std::string> names;
    platform::listFolder(folder, names);
    for (const std::string& name : names) {
        if (!name.starts_with(prefix) || !core::isAtomicTemporaryName(name)) continue;
        const char* owner = name.data() + prefix.size();
        int processId = 0;
        if (std::from_chars(owner, name.data() + name.size(), processId).ec != std::errc()) continue;
        const std::filesystem::path path = folder / name;
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        if (processId == platform::currentProcessId() || platform::isProcessRunning(processId)) continue;
        if (platform::removeFile(path) == 0) {
            core::logInfo("Removed the temporary image of an earlier extraction that did not finish: " +
                          core::pathToUtf8(path));
        }
    }
}

}  // namespace

bool frameListDescribesChunk(const std::vector<archive::FrameIndexEntry>& entries, std::uint64_t chunkRawOffset,
                             std::uint64_t rawCovered, std::uint64_t frameSpan, std::uint64_t framesEnd) {
    const FrameShape shape(rawCovered, frameSpan);
    if (entries.empty() || entries.size() != shape.count) return false;
    std::uint64_t raw = chunkRawOffset;
    std::uint64_t compressed = 0;
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const archive::FrameIndexEntry& entry = entries[n];
        if (entry.raw_offset != raw || entry.compressed_offset != compressed) return false;
        if (entry.raw_length != shape.lengthOf(n)) return false;
        if (entry.compressed_length == 0 || entry.compressed_length > framesEnd - compressed) return false;
        raw += entry.raw_length;
        compressed += entry.compressed_length;
    }
    return compressed == framesEnd;
}

void salvageExtractImage(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                         const archive::ChunkRecord& chunk, std::uint64_t chunkRawOffset,
                         const std::vector<archive::FrameIndexEntry>& frames, core::BlockOutput& output,
                         SalvageReport& report, bool matchesRecord) {
    const std::filesystem::path path = archive::resolveArchiveMember(archiveDir, chunk.filename);
    // A span out of its rule places no frame: the chunk counts as one frame.
    const std::string spanProblem = archive::frameSpanProblem(archiveDir, manifest);
    const std::uint64_t frameSpan = spanProblem.empty() ? manifest.format.frame_span_bytes : 0;
    const FrameShape shape(chunk.raw_covered, frameSpan);
    if (!matchesRecord) output.setWriteFailure("write failed during salvage");
    // A chunk that matches its record is the file the capture wrote: its own frame headers place
    // its frames, where the index, kept elsewhere in the archive, could only be wrong.
    std::vector<archive::FrameIndexEntry> layout;
    for (const archive::FrameIndexEntry& entry : frames) {
        if (!matchesRecord && entry.chunk_file == chunk.filename) layout.push_back(entry);
    }
    platform::FileHandle file;
    int opened = 0;
    std::string refused;
    try {
        opened = platform::openForReading(path, file);
    } catch (const platform::RefusedFileError& refusal) {
        refused = refusal.what();
    }
    // Every frame of the chunk is lost, the rest of the image is not.
    const auto loseWhole = [&](std::string reason) {
        output.appendZeros(chunk.raw_covered);
        report.framesLost += shape.count;
        core::logWarn("salvage: " + chunk.filename + " lost whole (" + reason + ")");
        recordGap(report, chunk, 0, chunkRawOffset, chunk.raw_covered, std::move(reason));
    };
    if (chunk.raw_covered == 0) return;
    if (opened != 0 || !refused.empty()) {
        // Nothing of the chunk can be read.
        if (refused.empty()) refused = platform::formatSystemError(opened);
        loseWhole(opened == ENOENT ? "missing chunk file" : "chunk file cannot be opened (" + refused + ")");
        return;
    }
    std::uint64_t fileSize = 0;
    if (platform::openFileSize(file.get(), fileSize) != 0) fileSize = 0;
    if (!spanProblem.empty()) {
        // Where each frame's bytes belong follows from the span alone. The frames of a chunk that
        // matches its record stand as they were written and decode in their order.
        if (!matchesRecord) {
            loseWhole(spanProblem + "; where its frames belong in the image cannot be told");
            return;
        }
        salvageByStream(file.get(), fileSize, chunk, chunkRawOffset, frameSpan, spanProblem, output, report);
        return;
    }
    // The index and the seek table sit in the same damaged archive: a list of frames that stops
    // short of the chunk's end, or runs past it, would put frames in others' places, so only one
    // that describes the chunk exactly, frame by frame up to its seek table, is used. Otherwise
    // the frame headers place the frames, as the recovery guide's script does it.
    ChunkSeekTable table = readChunkSeekTable(file.get(), fileSize, chunk, chunkRawOffset, shape);
    if (!layout.empty() &&
        !frameListDescribesChunk(layout, chunkRawOffset, chunk.raw_covered, frameSpan, table.framesEnd)) {
        core::logWarn("salvage: image.index does not describe " + chunk.filename + "; not using it");
        layout.clear();
    }
    if (layout.empty() && !matchesRecord &&
        frameListDescribesChunk(table.frames, chunkRawOffset, chunk.raw_covered, frameSpan, table.framesEnd)) {
        core::logWarn("salvage: taking the frames of " + chunk.filename + " from its seek table");
        layout = std::move(table.frames);
    }
    if (!layout.empty()) {
        salvageByFrames(file.get(), chunk, layout, output, report);
        return;
    }
    FrameWalk walk = walkFrameHeaders(file.get(), fileSize, chunk, chunkRawOffset, shape);
    if (walk.frames.size() > shape.count || (!walk.broken && walk.frames.size() != shape.count)) {
        // Each frame decodes, but one was lost or added whole: decoded one after another, every
        // frame after that one would land in another frame's place, undetected. In a chunk that
        // matches its record the frames stand as they were written, and the stream decodes them
        // in their order.
        const std::string found = walk.frames.size() > shape.count ? "more than " + std::to_string(shape.count)
                                                                   : std::to_string(walk.frames.size());
        const std::string mismatch = "chunk holds " + found +
                                     " zstd frames but its recorded coverage and frame span imply " +
                                     std::to_string(shape.count) + ": " + chunk.filename;
        if (!matchesRecord) {
            loseWhole(mismatch + "; where its frames belong in the image cannot be told");
            return;
        }
        salvageByStream(file.get(), fileSize, chunk, chunkRawOffset, frameSpan, mismatch, output, report);
        return;
    }
    salvageByFrames(file.get(), chunk, walk.frames, output, report);
    const std::uint64_t placed = walk.frames.size();
    if (!walk.broken || placed >= shape.count) return;
    // The frames before the break stand in their places; where the later ones start cannot be
    // told, so none of them is taken.
    const std::uint64_t rawPlaced = placed * shape.span;
    const std::uint64_t missing = chunk.raw_covered - rawPlaced;
    output.appendZeros(missing);
    report.framesLost += shape.count - placed;
    std::string reason = "the frame headers break off at byte " + std::to_string(walk.brokenAt) +
                         " of the chunk file: a malformed or truncated zstd frame";
    core::logWarn("salvage: " + chunk.filename + " frames " + std::to_string(placed) + " to " +
                  std::to_string(shape.count - 1) + " lost (" + reason + ")");
    recordGap(report, chunk, placed, chunkRawOffset + rawPlaced, missing, std::move(reason));
}

std::uint64_t writeRawImage(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath,
                            int outputDescriptor, SalvageReport* report, bool flushAhead) {
    const archive::ArchiveManifest manifest = archive::readCheckedManifest(archiveDir);
    std::vector<archive::FrameIndexEntry> frames;
    if (report != nullptr) {
        *report = SalvageReport{};
        try {
            frames = archive::readFrameIndex(archiveDir, manifest);
        } catch (const ToolError& e) {
            core::logWarn(std::string("salvage: image.index unreadable, walking frame headers instead: ") + e.what());
            frames.clear();
        }
        // As the recovery guide's script: an index that its line in MANIFEST.sha256 does not
        // vouch for is no guide to a damaged chunk, whatever it says.
        std::string unlisted;
        if (!frames.empty() && !archive::verifyChecksummedFile(archiveDir, archive::kFrameIndexFileName, unlisted)) {
            core::logWarn("salvage: not using image.index: " + unlisted);
            frames.clear();
        }
    }
    const std::string streamedFailure = "write failed on " + core::pathToUtf8(outputPath);
    const DecoderStream decoder = createDecoder();
    const std::size_t inSize = ZSTD_DStreamInSize();
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[inSize]);
    core::BlockOutput output(outputDescriptor, streamedFailure, flushAhead);
    core::ProgressThrottle throttle;
    const std::uint64_t rawSize = manifest.integrity.raw_image_size;
    output.reserve(rawSize);
    std::uint64_t accounted = 0;  // salvage counts a chunk as whole whatever it wrote

    for (const archive::ChunkRecord& chunk : manifest.chunks) {
        const std::filesystem::path path = archive::resolveArchiveMember(archiveDir, chunk.filename);
        if (report == nullptr) {
            const std::uint64_t before = output.written();
            streamChunk(decoder.get(), archiveDir, path, input.get(), inSize, output, rawSize, throttle);
            accounted += output.written() - before;
            continue;
        }
        // Salvage takes every chunk frame by frame, whatever its hash says: a streamed frame
        // that fails its checksum would already be in the image, and with it would go every
        // later frame of a chunk whose record was made over the damage.
        const std::string damage = salvageDamage(path, chunk);
        if (!damage.empty()) {
            report->chunksDamaged += 1;
            core::logWarn("salvage: " + chunk.filename + " " + damage + "; taking it frame by frame");
        }
        const std::uint64_t lostBefore = report->framesLost;
        const std::uint64_t bytesLostBefore = report->bytesLost;
        salvageExtractImage(archiveDir, manifest, chunk, accounted, frames, output, *report, damage.empty());
        output.setWriteFailure(streamedFailure);
        accounted += chunk.raw_covered;
        if (damage.empty() && report->framesLost != lostBefore) report->chunksDamaged += 1;
        if (!damage.empty() && report->bytesLost - bytesLostBefore < chunk.raw_covered) {
            // A frame moved whole (two swapped, one cut and another doubled) decodes as well as
            // one in its place, whether or not another frame was lost: only the chunk's hash
            // could tell, and it does not match.
            report->unprovenChunks.push_back(chunk.filename);
            core::logWarn("salvage: " + chunk.filename + ": " + std::string(kUnprovenChunk));
        }
        offerProgress(throttle, accounted, rawSize);
    }
    const std::string actual = output.finishHex();

    if (accounted != rawSize) {
        throw ToolError("decompressed size mismatch: expected " + std::to_string(rawSize) + " got " +
                        std::to_string(accounted));
    }
    const std::string& expected = manifest.integrity.raw_image_sha256;
    if (expected.empty()) throw ToolError("manifest is missing raw_image_sha256");
    if (report == nullptr) {
        if (actual != expected) {
            throw ToolError("decompressed SHA-256 mismatch: manifest says " + expected + " got " + actual);
        }
    } else {
        report->imageHashMatches = actual == expected;
        report->gapsFile = salvageGapsPath(outputPath);
        writeSalvageGapsFile(report->gapsFile, *report);
        if (!report->imageHashMatches) {
            core::logWarn("salvage: the image does not match the manifest's hash: " +
                          std::to_string(report->framesLost) + " frame(s), " + core::formatByteSize(report->bytesLost) +
                          " could not be decoded and are zeros; see " + core::pathToUtf8(report->gapsFile));
        }
    }
    core::logInfo("Decompressed " + core::formatByteSize(accounted) + " to " + core::pathToUtf8(outputPath));
    return output.written();
}

std::filesystem::path extractRawImage(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath,
                                      SalvageReport* report) {
    // An image (or its gaps file) inside any archive folder would be a file that archive's
    // checksum list does not know.
    core::refuseOutputInsideArchive(outputPath, "the output image");
    // Renaming over a device node or a folder would replace it, not write into it.
    platform::FileStatus existing;
    if (platform::fileStatusFollowingLinks(outputPath, existing) == 0 &&
        existing.kind != platform::FileStatus::Kind::missing && existing.kind != platform::FileStatus::Kind::regular) {
        throw ToolError("failed to open output file: " + core::pathToUtf8(outputPath) + " (not a regular file)");
    }
    removeStaleTemporaries(outputPath);
    const std::filesystem::path temporary =
        core::atomicTemporaryPath(outputPath, platform::currentProcessId(), temporaryCounter.fetch_add(1));
    platform::FileHandle file;
    const int created = platform::createExclusive(temporary, file);
    if (created != 0) {
        throw ToolError("failed to open output file: " + core::pathToUtf8(outputPath) + " (" +
                        platform::formatSystemError(created) + ")");
    }
    try {
        writeRawImage(archiveDir, outputPath, file.get(), report, true);
        int error = platform::syncFile(file.get());
        if (error == 0) error = file.close();
        if (error != 0) {
            throw ToolError("write failed on " + core::pathToUtf8(outputPath) + " (" +
                            platform::formatSystemError(error) + ")");
        }
        core::renameReplacing(temporary, outputPath,
                              "cannot move the extracted image into place at " + core::pathToUtf8(outputPath));
    } catch (...) {
        file.close();
        platform::removeFile(temporary);
        throw;
    }
    return outputPath;
}

}  // namespace ovl::integrity
