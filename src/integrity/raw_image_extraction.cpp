#include "integrity/raw_image_extraction.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>

#include "archive/archive_path_rules.h"
#include "archive/file_hash.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/block_output.h"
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

// The reason a frame of the layout could not be taken, or an empty text when its bytes went out.
std::string takeFrame(int chunkFile, const archive::FrameIndexEntry& frame, std::vector<std::uint8_t>& compressed,
                      std::vector<std::uint8_t>& raw, core::BlockOutput& output) {
    compressed.resize(static_cast<std::size_t>(frame.compressed_length));
    raw.resize(static_cast<std::size_t>(frame.raw_length));
    std::size_t got = 0;
    const int error = platform::readAt(chunkFile, frame.compressed_offset, compressed.data(), compressed.size(), got);
    if (error != 0) return "chunk file cannot be read (" + platform::formatSystemError(error) + ")";
    if (got < compressed.size()) return "chunk file is shorter than the frame index says";
    const std::size_t result = ZSTD_decompress(raw.data(), raw.size(), compressed.data(), compressed.size());
    if (ZSTD_isError(result)) return std::string("frame does not decode: ") + ZSTD_getErrorName(result);
    if (result != raw.size()) {
        return "frame decoded to " + std::to_string(result) + " bytes, not the " + std::to_string(raw.size()) +
               " the layout says";
    }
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
        std::string reason = takeFrame(chunkFile, frame, compressed, raw, output);
        if (reason.empty()) continue;
        output.appendZeros(frame.raw_length);
        report.framesLost += 1;
        core::logWarn("salvage: " + chunk.filename + " frame " + std::to_string(n) + " lost (" + reason + ")");
        recordGap(report, chunk, n, frame.raw_offset, frame.raw_length, std::move(reason));
    }
}

// Keeps every byte of the chunk up to the first one the decoder cannot get past.
void salvageByStream(int chunkFile, const archive::ChunkRecord& chunk, std::uint64_t chunkRawOffset,
                     std::uint64_t frameSpan, std::string reason, core::BlockOutput& output, SalvageReport& report) {
    const DecoderStream decoder = createDecoder();
    const std::size_t inSize = ZSTD_DStreamInSize();
    const std::size_t outSize = ZSTD_DStreamOutSize();
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[inSize]);
    const std::unique_ptr<std::uint8_t[]> decoded(new std::uint8_t[outSize]);
    const std::uint64_t covered = chunk.raw_covered;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    bool broken = false;
    while (!broken && count < covered) {
        core::throwIfCancelled("salvage extraction");
        std::size_t got = 0;
        const int error = platform::readAt(chunkFile, offset, input.get(), inSize, got);
        if (error != 0)
            reason += "; chunk file cannot be read after " + std::to_string(offset) + " bytes (" +
                      platform::formatSystemError(error) + ")";
        if (got == 0) break;
        offset += got;
        ZSTD_inBuffer in{input.get(), got, 0};
        while (in.pos < in.size && count < covered) {
            ZSTD_outBuffer out{decoded.get(), outSize, 0};
            const std::size_t code = ZSTD_decompressStream(decoder.get(), &out, &in);
            if (ZSTD_isError(code)) {
                reason += "; stream breaks after " + std::to_string(count) + " bytes: " + ZSTD_getErrorName(code);
                broken = true;
                break;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(out.pos, covered - count));
            output.append(decoded.get(), take);
            count += take;
        }
        if (error != 0) break;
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
                             std::uint64_t rawCovered, std::uint64_t fileSize) {
    if (entries.empty()) return false;
    std::uint64_t raw = chunkRawOffset;
    std::uint64_t compressed = 0;
    for (const archive::FrameIndexEntry& entry : entries) {
        if (entry.raw_offset != raw || entry.compressed_offset != compressed) return false;
        if (entry.raw_length == 0 || entry.compressed_length == 0) return false;
        if (entry.raw_length > rawCovered - (raw - chunkRawOffset)) return false;
        if (entry.compressed_length > fileSize - compressed) return false;
        raw += entry.raw_length;
        compressed += entry.compressed_length;
    }
    return raw - chunkRawOffset == rawCovered;
}

void salvageExtractImage(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                         const archive::ChunkRecord& chunk, std::uint64_t chunkRawOffset,
                         const std::vector<archive::FrameIndexEntry>& frames, core::BlockOutput& output,
                         SalvageReport& report, bool matchesRecord) {
    const std::filesystem::path path = archive::resolveArchiveMember(archiveDir, chunk.filename);
    const std::uint64_t frameSpan = manifest.format.frame_span_bytes;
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
        report.framesLost += layout.empty() ? framesSpanning(chunk.raw_covered, frameSpan) : layout.size();
        core::logWarn("salvage: " + chunk.filename + " lost whole (" + reason + ")");
        recordGap(report, chunk, 0, chunkRawOffset, chunk.raw_covered, std::move(reason));
    };
    if (opened != 0 || !refused.empty()) {
        // Nothing of the chunk can be read.
        if (refused.empty()) refused = platform::formatSystemError(opened);
        loseWhole(opened == ENOENT ? "missing chunk file" : "chunk file cannot be opened (" + refused + ")");
        return;
    }
    std::uint64_t fileSize = 0;
    if (platform::openFileSize(file.get(), fileSize) != 0) fileSize = 0;
    // The index sits in the same damaged archive: a layout that does not add up would shift
    // every later frame, so only one that describes the chunk exactly is used.
    if (!layout.empty() && !frameListDescribesChunk(layout, chunkRawOffset, chunk.raw_covered, fileSize)) {
        core::logWarn("salvage: image.index does not describe " + chunk.filename +
                      "; walking its frame headers instead");
        layout.clear();
    }
    std::string walkFailure;
    if (layout.empty()) {
        try {
            layout = archive::scanChunkFrames(path, chunk.filename, chunkRawOffset, chunk.raw_covered, frameSpan);
        } catch (const archive::FrameCountMismatch& e) {
            // Each frame decodes, but one was lost or added whole: decoded one after another,
            // every frame after that one would land in another frame's place, undetected. In a
            // chunk that matches its record the frames stand as they were written, and the
            // stream decodes them in their order.
            if (!matchesRecord) {
                loseWhole(std::string(e.what()) + "; where its frames belong in the image cannot be told");
                return;
            }
            walkFailure = e.what();
        } catch (const ToolError& e) {
            walkFailure = e.what();
        }
    }
    const bool oversized = std::any_of(layout.begin(), layout.end(), [](const archive::FrameIndexEntry& entry) {
        return entry.raw_length > kSalvageFrameLimit || entry.compressed_length > kSalvageFrameLimit;
    });
    if (!layout.empty() && !oversized) {
        salvageByFrames(file.get(), chunk, layout, output, report);
        return;
    }
    std::string reason = !walkFailure.empty() ? walkFailure
                         : oversized ? "frames are larger than the " + core::formatByteSize(kSalvageFrameLimit) +
                                           " a frame is decoded in"
                                     : "no frame index";
    salvageByStream(file.get(), chunk, chunkRawOffset, frameSpan, std::move(reason), output, report);
}

std::uint64_t writeRawImage(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath,
                            int outputDescriptor, SalvageReport* report, bool flushAhead) {
    const archive::ArchiveManifest manifest = archive::readCheckedManifest(archiveDir);
    std::vector<archive::FrameIndexEntry> frames;
    if (report != nullptr) {
        *report = SalvageReport{};
        try {
            frames = archive::readFrameIndex(archiveDir);
        } catch (const ToolError& e) {
            core::logWarn(std::string("salvage: image.index unreadable, walking frame headers instead: ") + e.what());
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
