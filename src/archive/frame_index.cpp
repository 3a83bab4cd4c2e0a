#include "archive/frame_index.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include "archive/bounded_file.h"
#include "archive/chunk_file.h"
#include "archive/frame_sizing.h"
#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/toml_number.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::archive {
namespace {

// A line of "image.index" longer than this is not one the program wrote.
constexpr std::size_t kMaxIndexLine = 65536;

constexpr const char* kHeaderLines[] = {
    "#",
    "# This file is an accelerator and nothing depends on it. Every",
    "# line below is derived from the chunk files themselves and can",
    "# be recomputed from them. If it is missing, damaged, or",
    "# disagrees with the chunks, ignore it and decompress from the",
    "# start of the chunk instead. No recovery procedure needs it.",
    "#",
    "# Each chunk is a sequence of independently decodable zstd",
    "# frames. To read raw image offset N, find the line whose",
    "# raw_offset..raw_offset+raw_length covers N, then decompress",
    "# compressed_length bytes starting at compressed_offset in that",
    "# chunk file. That frame decodes on its own:",
    "#   tail -c +<compressed_offset+1> chunk | head -c <compressed_length> | zstd -d",
    "#",
    "# chunk_file raw_offset raw_length compressed_offset compressed_length",
};

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next whitespace-separated word of the line, or an empty view at its end.
std::string_view nextField(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && isFieldSpace(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !isFieldSpace(line[end])) ++end;
    const std::string_view field = line.substr(start, end - start);
    line.remove_prefix(end);
    return field;
}

// a + b, or the largest value where the sum would not fit.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

bool parseUnsignedField(std::string_view field, std::uint64_t& value) {
    const auto number = core::toml::parseDecimal(field);
    if (number) value = *number;
    return number.has_value();
}

// Reads for the frame walk. A header read takes a little more than asked, so that the headers
// of small blocks that follow come from memory; the walk moves forward only, so no byte is read
// twice and the scan never reads more than the file holds.
class ScanReader {
public:
    ScanReader(const ChunkFile& file, std::uint64_t size) : file_(file), size_(size) {}

    const std::uint8_t* read(std::uint64_t offset, std::size_t length) {
        if (offset >= start_ && offset - start_ + length <= buffer_.size()) return buffer_.data() + (offset - start_);
        std::size_t want = length;
        if (want < kLookahead && offset <= size_ && size_ - offset >= length) {
            want = static_cast<std::size_t>(std::min<std::uint64_t>(kLookahead, size_ - offset));
        }
        start_ = offset;
        readChunkBytes(file_, offset, buffer_, want);
        return buffer_.data();
    }

private:
    static constexpr std::size_t kLookahead = 1024;
    const ChunkFile& file_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::vector<FrameIndexEntry> scanChunkFrames(const std::filesystem::path& chunkPath, std::string_view chunkName,
                                             std::uint64_t rawStart, std::uint64_t rawCovered,
                                             std::uint64_t frameSpan) {
    const std::string name(chunkName);
    // Sized from the open file, so that the scan covers what it reads.
    platform::FileStatus status;
    int error = platform::fileStatusRefusingLinks(chunkPath, status);
    if (error == 0 && status.kind == platform::FileStatus::Kind::missing) error = ENOENT;
    if (error == 0 && status.kind == platform::FileStatus::Kind::folder) error = EISDIR;
    // A pipe or a device would hold the open, or have no size.
    if (error == 0 && status.kind == platform::FileStatus::Kind::other) error = EOPNOTSUPP;
    ChunkFile file;
    std::uint64_t size = 0;
    if (error == 0) {
        if (!file.open(chunkPath)) throw ToolError("cannot open chunk for frame scan: " + core::pathToUtf8(chunkPath));
        error = platform::openFileSize(file.descriptor(), size);
    }
    if (error != 0) {
        throw ToolError("cannot size chunk " + core::pathToUtf8(chunkPath) + ": " +
                        std::generic_category().message(error));
    }
    if (size == 0) throw ToolError("chunk is empty: " + name);

    ScanReader reader(file, size);
    const ChunkByteSource read = [&reader](std::uint64_t offset, std::size_t length) {
        return reader.read(offset, length);
    };

    std::vector<FrameIndexEntry> entries;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::uint64_t remaining = size - offset;
        // The walk over the frame's headers answers what libzstd's size query would answer
        // over windows growing to 1 GiB, and fails with the same words.
        const auto frame = sizeFrameByHeaders(read, offset, std::min(remaining, kFrameScanLimit));
        if (!frame) {
            if (remaining <= kFrameScanLimit) {
                throw ToolError("chunk contains a malformed or truncated zstd frame at offset " +
                                std::to_string(offset) + ": " + name);
            }
            throw ToolError("a zstd frame at offset " + std::to_string(offset) + " in " + name + " exceeds the " +
                            core::formatByteSize(kFrameScanLimit) +
                            " scan limit; the archive is readable but cannot be indexed");
        }
        if (frame->size == 0 || frame->size > remaining) {
            throw ToolError("chunk reports an impossible zstd frame length at offset " + std::to_string(offset) + ": " +
                            name);
        }
        if (!frame->skippable) entries.push_back({name, 0, 0, offset, frame->size});
        offset += frame->size;
    }
    if (entries.empty()) throw ToolError("chunk contains no zstd frames: " + name);

    const std::uint64_t span = frameSpan != 0 ? frameSpan : rawCovered;
    if (span == 0) throw ToolError("cannot index a chunk that covers no raw bytes: " + name);
    const std::uint64_t expected = rawCovered / span + (rawCovered % span != 0 ? 1 : 0);
    if (entries.size() != expected) {
        throw FrameCountMismatch("chunk holds " + std::to_string(entries.size()) +
                                 " zstd frames but its recorded coverage and frame span imply " +
                                 std::to_string(expected) + ": " + name);
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].raw_offset = rawStart + sum;
        entries[i].raw_length = i + 1 < entries.size() ? span : rawCovered - sum;
        sum += entries[i].raw_length;
    }
    return entries;
}

std::vector<FrameIndexEntry> buildFrameIndex(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    // The span lays out each chunk's frames: one out of its rule lays out nothing.
    if (const std::string problem = frameSpanProblem(archiveDir, manifest); !problem.empty()) throw ToolError(problem);
    std::vector<FrameIndexEntry> index;
    std::uint64_t rawStart = 0;
    for (const ChunkRecord& chunk : manifest.chunks) {
        auto entries = scanChunkFrames(archiveDir / core::pathFromUtf8(chunk.filename), chunk.filename, rawStart,
                                       chunk.raw_covered, manifest.format.frame_span_bytes);
        index.insert(index.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
        rawStart += chunk.raw_covered;
    }
    return index;
}

FrameIndexCheck verifyFrameIndex(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    FrameIndexCheck check;
    std::vector<FrameIndexEntry> stored;
    try {
        stored = readFrameIndex(archiveDir, manifest);
    } catch (const ToolError& e) {
        check.present = true;
        check.message = e.what();
        return check;
    }
    if (stored.empty()) {
        check.message = "no frame index present (optional)";
        return check;
    }
    check.present = true;
    std::vector<FrameIndexEntry> rebuilt;
    try {
        rebuilt = buildFrameIndex(archiveDir, manifest);
    } catch (const ToolError& e) {
        check.message = std::string("cannot rebuild index from chunks: ") + e.what();
        return check;
    }
    if (stored.size() != rebuilt.size()) {
        check.message = "frame index lists " + std::to_string(stored.size()) + " frames but the chunks contain " +
                        std::to_string(rebuilt.size());
        return check;
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!(stored[i] == rebuilt[i])) {
            check.message = "frame index entry " + std::to_string(i + 1) + " disagrees with the chunk it describes";
            return check;
        }
    }
    check.matches = true;
    check.frameCount = rebuilt.size();
    for (const auto& entry : rebuilt) check.largestFrame = std::max(check.largestFrame, entry.raw_length);
    check.message = "frame index matches the chunks";
    return check;
}

std::string renderFrameIndex(const std::vector<FrameIndexEntry>& entries) {
    std::string out = std::string("# Ostrandvale sub-frame index, schema ") + kFrameIndexSchema + "\n";
    for (const char* line : kHeaderLines) {
        out += line;
        out += '\n';
    }
    for (const auto& e : entries) {
        out += e.chunk_file;
        out += ' ' + std::to_string(e.raw_offset) + ' ' + std::to_string(e.raw_length) + ' ' +
               std::to_string(e.compressed_offset) + ' ' + std::to_string(e.compressed_length) + '\n';
    }
    return out;
}

std::vector<FrameIndexEntry> parseFrameIndex(std::istream& in, std::string_view pathText) {
    std::vector<FrameIndexEntry> entries;
    std::string line;
    std::uint64_t lineNumber = 0;
    auto malformed = [&] {
        return ToolError("malformed frame index at line " + std::to_string(lineNumber) + ": " + std::string(pathText));
    };
    while (true) {
        line.clear();
        // One line at a time, never more than the line budget.
        bool ended = false;
        bool any = false;
        for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
            any = true;
            if (c == '\n') {
                ended = true;
                break;
            }
            if (line.size() == kMaxIndexLine) {
                ++lineNumber;
                throw malformed();
            }
            line.push_back(static_cast<char>(c));
        }
        if (!any) break;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() != '#') {
            std::string_view rest = line;
            FrameIndexEntry entry;
            entry.chunk_file = std::string(nextField(rest));
            // The chunk's name in the normal form the manifest's is read in, whichever separator
            // the writer used.
            std::replace(entry.chunk_file.begin(), entry.chunk_file.end(), '\\', '/');
            if (entry.chunk_file.empty() || !parseUnsignedField(nextField(rest), entry.raw_offset) ||
                !parseUnsignedField(nextField(rest), entry.raw_length) ||
                !parseUnsignedField(nextField(rest), entry.compressed_offset) ||
                !parseUnsignedField(nextField(rest), entry.compressed_length)) {
                throw malformed();
            }
            entries.push_back(std::move(entry));
        }
        if (!ended) break;
    }
    return entries;
}

namespace {

// The size of a chunk's file if it is a regular file of the archive; nothing for one that is not
// there or is something else.
std::optional<std::uint64_t> chunkFileSize(const std::filesystem::path& archiveDir, const ChunkRecord& chunk) {
    platform::FileStatus status;
    try {
        if (platform::fileStatus(archiveDir / core::pathFromUtf8(chunk.filename), status) != 0) return std::nullopt;
    } catch (const platform::RefusedFileError&) {
        return std::nullopt;
    }
    if (status.kind != platform::FileStatus::Kind::regular) return std::nullopt;
    return status.size;
}

// The frames of each chunk as the format gives them: its coverage over the frame span, rounded
// up; no more than its file on disk can hold, whatever the manifest says. The index of a chunk
// whose file is lost still lists its frames, and salvage needs it for the other chunks, so such
// a chunk counts its covering frames, held to what the largest chunk file present could hold:
// a bound is the input's own size, and with no chunk file present there is none.
std::vector<std::uint64_t> chunkFrames(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    std::vector<std::optional<std::uint64_t>> sizes;
    sizes.reserve(manifest.chunks.size());
    std::uint64_t largest = 0;
    for (const ChunkRecord& chunk : manifest.chunks) {
        sizes.push_back(chunkFileSize(archiveDir, chunk));
        if (sizes.back()) largest = std::max(largest, *sizes.back());
    }
    std::vector<std::uint64_t> frames;
    frames.reserve(manifest.chunks.size());
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
        const ChunkRecord& chunk = manifest.chunks[i];
        const std::uint64_t span =
            manifest.format.frame_span_bytes != 0 ? manifest.format.frame_span_bytes : chunk.raw_covered;
        const std::uint64_t covering =
            span == 0 ? 0 : chunk.raw_covered / span + (chunk.raw_covered % span != 0 ? 1 : 0);
        frames.push_back(std::min(covering, sizes[i].value_or(largest) / kSmallestZstdFrameBytes));
    }
    return frames;
}

}  // namespace

std::uint64_t frameIndexFrames(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    std::uint64_t frames = 0;
    for (const std::uint64_t chunk : chunkFrames(archiveDir, manifest)) frames = saturatingAdd(frames, chunk);
    return frames;
}

std::uint64_t largestFrameIndexBytes(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    // Each frame's line: the chunk's name, four numbers of at most 20 digits with a blank before
    // each, a carriage return the reader also takes, and the line feed.
    constexpr std::uint64_t kNumbersAndEnd = 4 * (1 + 20) + 2;
    std::uint64_t bytes = renderFrameIndex({}).size();
    const std::vector<std::uint64_t> frames = chunkFrames(archiveDir, manifest);
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
        const std::uint64_t lineBytes = manifest.chunks[i].filename.size() + kNumbersAndEnd;
        bytes = saturatingAdd(bytes, saturatingMultiply(frames[i], lineBytes));
    }
    return bytes;
}

std::vector<FrameIndexEntry> readFrameIndex(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    const auto path = archiveDir / kFrameIndexFileName;
    if (!core::pathExists(path)) return {};
    // The span sizes the bound below: one out of its rule gives none, and not a byte is read.
    if (const std::string problem = frameSpanProblem(archiveDir, manifest); !problem.empty()) throw ToolError(problem);
    platform::FileStatus status;
    platform::fileStatusRefusingLinks(path, status);
    std::string text;
    int error = 0;
    // No larger than the index of the manifest's frames can be: a larger file is refused by its
    // size, before a byte of it is read.
    const std::uint64_t largest = largestFrameIndexBytes(archiveDir, manifest);
    const BoundedReadStatus read = status.kind == platform::FileStatus::Kind::folder
                                       ? BoundedReadStatus::cannotOpen
                                       : readOwnFileBounded(archiveDir, kFrameIndexFileName, largest, text, error);
    if (read == BoundedReadStatus::tooLarge) {
        throw ToolError(core::pathToUtf8(path) + " is larger than an index of this archive's " +
                        std::to_string(frameIndexFrames(archiveDir, manifest)) + " frames can be (at most " +
                        std::to_string(largest) + " bytes): it is damaged or not this archive's");
    }
    if (read != BoundedReadStatus::ok) throw ToolError("cannot read " + core::pathToUtf8(path));
    std::istringstream in(text);
    return parseFrameIndex(in, core::pathToUtf8(path));
}

void writeFrameIndex(const std::filesystem::path& archiveDir, const std::vector<FrameIndexEntry>& entries) {
    const auto path = archiveDir / kFrameIndexFileName;
    core::writeStringAtomically(path, renderFrameIndex(entries), core::pathToUtf8(path));
}

const FrameIndexEntry* findFrameEntry(const std::vector<FrameIndexEntry>& entries, std::uint64_t rawOffset) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].raw_offset < entries[i - 1].raw_offset) return nullptr;
    }
    const auto after =
        std::upper_bound(entries.begin(), entries.end(), rawOffset,
                         [](std::uint64_t offset, const FrameIndexEntry& e) { return offset < e.raw_offset; });
    if (after == entries.begin()) return nullptr;
    const FrameIndexEntry& candidate = *(after - 1);
    if (rawOffset - candidate.raw_offset < candidate.raw_length) return &candidate;
    return nullptr;
}

}  // namespace ovl::archive
