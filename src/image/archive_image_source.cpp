#include "image/archive_image_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "archive/file_hash.h"
#include "core/paths.h"
#include "base/tool_error.h"
#include "image/archive_layout.h"

namespace ovl::image {
namespace {

bool isSafeChunkName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\' || c == ':';
    });
}

// Whether the chunk file is the one the manifest recorded: a regular file (a link does not
// count) of the recorded size and SHA-256.
bool chunkFileMatches(const std::filesystem::path& path, const ChunkRecord& chunk) {
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) return false;
    if (std::filesystem::file_size(path) != chunk.compressed_size) return false;
    return sha256File(path) == chunk.sha256;
}

}  // namespace

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory)
    : ArchiveImageSource(directory, loadArchiveLayout(directory)) {}

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory, ArchiveManifest manifest,
                                       std::uint64_t windowCacheBytes)
    : ImageSource(manifest.integrity.raw_image_size, manifest.read_errors),
      directory_(directory),
      manifest_(std::move(manifest)),
      windows_(std::max(windowCacheBytes, kImageWindowBytes)) {
    const auto& chunks = manifest_.chunks;
    if (manifest_.format.compression != "zstd" || chunks.empty() || chunks.size() > kMaxArchiveChunks) {
        throw ToolError("unsupported or empty archive layout");
    }
    std::unordered_set<std::string_view> names;
    std::uint64_t covered = 0;
    for (const ChunkRecord& chunk : chunks) {
        if (!isSafeChunkName(chunk.filename) || !names.insert(chunk.filename).second || chunk.raw_covered == 0 ||
            chunk.raw_covered > size() - covered) {
            throw ToolError("unsafe or inconsistent archive chunk layout");
        }
        chunkStarts_.push_back(covered);
        covered += chunk.raw_covered;
    }
    if (covered != size()) throw ToolError("chunk coverage differs from image size");
    frameLists_.resize(chunks.size());
    frameChecked_.resize(chunks.size());
}

ArchiveImageSource::~ArchiveImageSource() = default;

ArchiveReadStatistics ArchiveImageSource::statistics() const {
    ArchiveReadStatistics s = statistics_;
    s.decodedBytes = decoder_ ? decoder_->totalDecoded() : 0;
    return s;
}

void ArchiveImageSource::read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) {
    while (length > 0) {
        const WindowCache::Window* window = windows_.find(offset);
        if (window == nullptr) {
            decodeWindow(offset);
            window = windows_.find(offset);
            if (window == nullptr) throw ToolError("no frame covers image offset");
        }
        const std::uint64_t at = offset - window->span.base;
        const std::uint64_t n = std::min(length, window->span.length - at);
        std::memcpy(destination, window->bytes.get() + at, static_cast<std::size_t>(n));
        destination += n;
        offset += n;
        length -= n;
    }
}

const std::vector<FrameIndexEntry>& ArchiveImageSource::chunkFrames(std::size_t chunk) {
    std::vector<FrameIndexEntry>& frames = frameLists_[chunk];
    if (!frames.empty()) return frames;
    const ChunkRecord& record = manifest_.chunks[chunk];
    const std::filesystem::path path = directory_ / pathFromUtf8(record.filename);
    if (!chunkFileMatches(path, record)) throw ToolError("image chunk is missing or damaged: " + record.filename);
    if (manifest_.format.frame_span_bytes != 0) {
        try {
            frames = scanChunkFrames(path, record.filename, chunkStarts_[chunk], record.raw_covered,
                                     manifest_.format.frame_span_bytes);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            frames.clear();  // decoded as one frame below
        }
    }
    if (frames.empty()) {
        frames.push_back({record.filename, chunkStarts_[chunk], record.raw_covered, 0, record.compressed_size});
    }
    frameChecked_[chunk].assign(frames.size(), false);
    return frames;
}

void ArchiveImageSource::decodeWindow(std::uint64_t offset) {
    const auto after = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    if (after == chunkStarts_.begin()) throw ToolError("no frame covers image offset");
    const auto chunk = static_cast<std::size_t>(after - chunkStarts_.begin() - 1);
    const std::vector<FrameIndexEntry>& frames = chunkFrames(chunk);
    const FrameIndexEntry* frame = findFrameEntry(frames, offset);
    if (frame == nullptr) throw ToolError("no frame covers image offset");
    const auto frameNumber = static_cast<std::size_t>(frame - frames.data());
    const WindowSpan wanted = windowSpanFor(*frame, offset);
    const std::filesystem::path path = directory_ / pathFromUtf8(manifest_.chunks[chunk].filename);

    if (!decoder_) decoder_ = std::make_unique<FrameDecoder>();
    FrameDecoder& decoder = *decoder_;
    const bool checked = frameChecked_[chunk][frameNumber];
    const std::uint64_t wantedStart = wanted.base - frame->raw_offset;
    ++statistics_.windowsDecoded;
    windows_.beginPass();
    try {
        // A frame is decoded to its end, its size and completeness checked, before any of its
        // bytes are served; after that, a window needs the frame only up to the window's end,
        // and reads moving forward continue where the decoder stopped.
        if (checked && decoder.canReach(path, *frame, wantedStart)) {
            decoder.decode(nullptr, wantedStart - decoder.produced());
        } else {
            decoder.start(path, *frame);
            ++statistics_.frameStarts;
            decoder.decode(nullptr, wantedStart);
        }
        decoder.decode(windows_.add(wanted), wanted.length);
        if (!checked) {
            // The rest of the frame is decoded anyway: keep what fits for reads that move on.
            for (std::uint64_t next = wantedStart + wanted.length; next < frame->raw_length;) {
                const WindowSpan span = windowSpanFor(*frame, frame->raw_offset + next);
                decoder.decode(windows_.add(span), span.length);
                next += span.length;
            }
            decoder.finish();
            frameChecked_[chunk][frameNumber] = true;
        }
    } catch (...) {
        windows_.dropPass();
        decoder.abandon();
        throw;
    }
    windows_.touch(wanted.base);
}

}  // namespace ovl::image
