#include "image/archive_image_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "archive/archive_path_rules.h"
#include "archive/file_hash.h"
#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "core/parallel_jobs.h"
#include "core/paths.h"
#include "core/status_or_throw.h"
#include "image/archive_layout.h"
#include "platform/folder_boundary.h"

namespace ovl::image {
namespace {

// Decoded bytes pass through this much memory on their way into a window: small enough to stay
// in the processor's cache, a whole number of window sectors.
constexpr std::size_t kDecodeScratchBytes = 256 * 1024;

// Whether the chunk file is the one the manifest recorded: a regular file (a link does not
// count) of the recorded size and, unless the caller vouches for it, SHA-256.
bool chunkFileMatches(const std::filesystem::path& path, const archive::ChunkRecord& chunk, bool digestTrusted) {
    const platform::FileStatus status = core::statusOrThrow(path);
    if (status.kind != platform::FileStatus::Kind::regular) return false;
    if (status.size != chunk.compressed_size) return false;
    return digestTrusted || archive::sha256FileWithin(path, chunk.compressed_size) == chunk.sha256;
}

}  // namespace

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory)
    : ArchiveImageSource(directory, loadArchiveLayout(directory)) {}

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory, archive::ArchiveManifest manifest,
                                       std::uint64_t windowCacheBytes)
    : ImageSource(manifest.integrity.raw_image_size, manifest.read_errors),
      directory_(directory),
      manifest_(std::move(manifest)),
      windows_(windowCacheBytes),
      scratch_(kDecodeScratchBytes) {
    const auto& chunks = manifest_.chunks;
    if (manifest_.format.compression != "zstd" || chunks.empty() || chunks.size() > kMaxArchiveChunks) {
        throw ToolError("unsupported or empty archive layout");
    }
    std::unordered_set<std::string_view> names;
    std::uint64_t covered = 0;
    for (archive::ChunkRecord& chunk : manifest_.chunks) {
        // The rule verify and extract hold a chunk's name to, so that every reader takes the same
        // archives: a chunk in a folder of the archive (named with a slash or a backslash) is read too.
        try {
            chunk.filename = archive::validateRelativePath(chunk.filename, "chunk filename");
        } catch (const ToolError&) {
            throw ToolError("unsafe or inconsistent archive chunk layout");
        }
        if (!names.insert(chunk.filename).second || chunk.raw_covered == 0 || chunk.raw_covered > size() - covered) {
            throw ToolError("unsafe or inconsistent archive chunk layout");
        }
        archive::resolveArchiveMember(directory_, chunk.filename);
        chunkStarts_.push_back(covered);
        covered += chunk.raw_covered;
    }
    if (covered != size()) throw ToolError("chunk coverage differs from image size");
    frameLists_.resize(chunks.size());
    frameChecked_.resize(chunks.size());
    frameServedUnchecked_.resize(chunks.size());
}

ArchiveImageSource::~ArchiveImageSource() = default;

ArchiveReadStatistics ArchiveImageSource::statistics() const {
    ArchiveReadStatistics s = statistics_;
    s.decodedBytes = retiredDecodedBytes_;
    for (const DecoderSlot& slot : decoders_) s.decodedBytes += slot.decoder->totalDecoded();
    return s;
}

void ArchiveImageSource::read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) {
    while (length > 0) {
        std::uint64_t n = windows_.copy(offset, destination, length);
        if (n == 0) n = copyFromHistory(offset, destination, length);
        if (n == 0) {
            decodeWindow(offset);
            n = windows_.copy(offset, destination, length);
            if (n == 0) throw ToolError("no frame covers image offset");
        }
        destination += n;
        offset += n;
        length -= n;
    }
}

std::uint64_t ArchiveImageSource::copyFromHistory(std::uint64_t offset, std::uint8_t* destination,
                                                  std::uint64_t length) const {
    if (decoders_.empty()) return 0;
    const auto after = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    if (after == chunkStarts_.begin()) return 0;
    const auto chunk = static_cast<std::size_t>(after - chunkStarts_.begin() - 1);
    const std::vector<archive::FrameIndexEntry>& frames = frameLists_[chunk];
    const archive::FrameIndexEntry* frame = archive::findFrameEntry(frames, offset);
    // Only the bytes of a frame found whole and complete are served, unless the caller checks
    // the frames it was served later.
    if (frame == nullptr) return 0;
    const auto number = static_cast<std::size_t>(frame - frames.data());
    if (!frameChecked_[chunk][number] && !frameServedUnchecked_[chunk][number]) return 0;
    const std::uint64_t within = offset - frame->raw_offset;
    for (const DecoderSlot& slot : decoders_) {
        const std::uint64_t n =
            slot.decoder->copyRecent(*frame, within, destination, std::min(length, frame->raw_length - within));
        if (n != 0) return n;
    }
    return 0;
}

std::filesystem::path ArchiveImageSource::chunkPath(std::size_t chunk) const {
    return directory_ / core::pathFromUtf8(manifest_.chunks[chunk].filename);
}

const std::vector<archive::FrameIndexEntry>& ArchiveImageSource::chunkFrames(std::size_t chunk) {
    std::vector<archive::FrameIndexEntry>& frames = frameLists_[chunk];
    if (!frames.empty()) return frames;
    const archive::ChunkRecord& record = manifest_.chunks[chunk];
    const std::filesystem::path path = chunkPath(chunk);
    if (!chunkFileMatches(path, record, trustChunkDigests_)) {
        throw ToolError("image chunk is missing or damaged: " + record.filename);
    }
    // A span out of its rule lays out no frames: the chunk is decoded as one, as without a span.
    if (manifest_.format.frame_span_bytes != 0 && archive::frameSpanProblem(directory_, manifest_).empty()) {
        try {
            frames = archive::scanChunkFrames(path, record.filename, chunkStarts_[chunk], record.raw_covered,
                                              manifest_.format.frame_span_bytes);
        } catch (const ToolError&) {
            frames.clear();  // decoded as one frame below
        }
    }
    if (frames.empty()) {
        frames.push_back({record.filename, chunkStarts_[chunk], record.raw_covered, 0, record.compressed_size});
    }
    frameChecked_[chunk].assign(frames.size(), false);
    frameServedUnchecked_[chunk].assign(frames.size(), false);
    return frames;
}

FrameDecoder& ArchiveImageSource::decoderFor(const std::filesystem::path& path, const archive::FrameIndexEntry& frame,
                                             std::uint64_t rawOffset, bool continuing) {
    DecoderSlot* chosen = nullptr;
    if (continuing) {
        for (DecoderSlot& slot : decoders_) {
            if (slot.decoder->canReach(path, frame, rawOffset)) chosen = &slot;
        }
    }
    if (chosen == nullptr) {
        // The frame's own decoder has passed the offset: it starts again. Otherwise a frame not
        // being read yet gets a decoder of its own while the budget allows.
        for (DecoderSlot& slot : decoders_) {
            if (slot.decoder->isInside(path, frame)) chosen = &slot;
        }
        // A new decoder's history will be as large as the largest so far.
        std::uint64_t held = 0;
        std::uint64_t largest = 0;
        for (const DecoderSlot& slot : decoders_) {
            held += slot.decoder->historyBytes();
            largest = std::max(largest, slot.decoder->historyBytes());
        }
        if (chosen == nullptr &&
            (decoders_.empty() || (decoders_.size() < kMaxFrameDecoders && held + largest <= kDecoderHistoryBytes))) {
            decoders_.push_back({std::make_unique<FrameDecoder>(), 0});
            chosen = &decoders_.back();
        }
        if (chosen == nullptr) {
            chosen =
                &*std::min_element(decoders_.begin(), decoders_.end(),
                                   [](const DecoderSlot& a, const DecoderSlot& b) { return a.lastUse < b.lastUse; });
        }
        chosen->decoder->start(path, frame);
        ++statistics_.frameStarts;
    }
    chosen->lastUse = ++decoderClock_;
    return *chosen->decoder;
}

void ArchiveImageSource::trimDecoders(const FrameDecoder& inUse) {
    for (;;) {
        std::uint64_t held = 0;
        for (const DecoderSlot& slot : decoders_) held += slot.decoder->historyBytes();
        if (held <= kDecoderHistoryBytes || decoders_.size() < 2) return;
        auto oldest = decoders_.end();
        for (auto it = decoders_.begin(); it != decoders_.end(); ++it) {
            if (it->decoder.get() == &inUse) continue;
            if (oldest == decoders_.end() || it->lastUse < oldest->lastUse) oldest = it;
        }
        retiredDecodedBytes_ += oldest->decoder->totalDecoded();
        decoders_.erase(oldest);
    }
}

void ArchiveImageSource::requireServedFramesComplete() {
    // Each unchecked frame is finished by its own decoder where one is still inside it (which
    // decoded it from its start), else decoded whole by a new one. The frames are independent.
    struct Job {
        FrameDecoder* decoder = nullptr;
        std::filesystem::path path;
        archive::FrameIndexEntry frame;
        std::size_t chunk = 0;
        std::size_t number = 0;
    };
    std::vector<Job> jobs;
    for (std::size_t chunk = 0; chunk < frameServedUnchecked_.size(); ++chunk) {
        for (std::size_t number = 0; number < frameServedUnchecked_[chunk].size(); ++number) {
            if (!frameServedUnchecked_[chunk][number] || frameChecked_[chunk][number]) continue;
            Job job{nullptr, chunkPath(chunk), frameLists_[chunk][number], chunk, number};
            for (DecoderSlot& slot : decoders_) {
                if (slot.decoder->isInside(job.path, job.frame)) job.decoder = slot.decoder.get();
            }
            jobs.push_back(std::move(job));
        }
    }
    // A frame without a decoder inside it is decoded by one of the thread's own; their histories
    // (as large as those of the decoders so far) stay within the budget.
    std::uint64_t history = std::uint64_t{1} << 20;
    for (const DecoderSlot& slot : decoders_) history = std::max(history, slot.decoder->historyBytes());
    const std::uint64_t byMemory = std::max<std::uint64_t>(1, kCheckHistoryBytes / history);
    const unsigned threads = core::parallelThreads(
        static_cast<unsigned>(std::min<std::uint64_t>(std::min<std::uint64_t>(jobs.size(), byMemory), 64)));
    std::vector<std::unique_ptr<FrameDecoder>> own(threads);
    const auto countOwn = [&] {
        for (const auto& decoder : own) retiredDecodedBytes_ += decoder ? decoder->totalDecoded() : 0;
    };
    try {
        core::runParallelJobs(jobs.size(), threads, [&](std::size_t index, unsigned thread) {
            Job& job = jobs[index];
            if (job.decoder == nullptr) {
                if (!own[thread]) own[thread] = std::make_unique<FrameDecoder>();
                job.decoder = own[thread].get();
                job.decoder->start(job.path, job.frame);
            }
            job.decoder->finish();
        });
    } catch (...) {
        countOwn();
        throw;
    }
    countOwn();
    for (const Job& job : jobs) {
        frameChecked_[job.chunk][job.number] = true;
        frameServedUnchecked_[job.chunk][job.number] = false;
    }
}

void ArchiveImageSource::decodeWindow(std::uint64_t offset) {
    const auto after = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    if (after == chunkStarts_.begin()) throw ToolError("no frame covers image offset");
    const auto chunk = static_cast<std::size_t>(after - chunkStarts_.begin() - 1);
    const std::vector<archive::FrameIndexEntry>& frames = chunkFrames(chunk);
    const archive::FrameIndexEntry* frame = archive::findFrameEntry(frames, offset);
    if (frame == nullptr) throw ToolError("no frame covers image offset");
    const auto frameNumber = static_cast<std::size_t>(frame - frames.data());
    const WindowSpan wanted = windowSpanFor(*frame, offset);
    const std::filesystem::path path = chunkPath(chunk);

    const bool checked = frameChecked_[chunk][frameNumber];
    // A caller that checks the frames afterwards is served as the decoder goes; otherwise a
    // frame is decoded to its end, its size and completeness checked, before any of its bytes
    // are served.
    const bool servedAsDecoded = checked || trustChunkDigests_;
    const std::uint64_t wantedStart = wanted.base - frame->raw_offset;
    ++statistics_.windowsDecoded;
    FrameDecoder& decoder = decoderFor(path, *frame, wantedStart, servedAsDecoded);
    windows_.beginPass();
    try {
        // After the check, a window needs the frame only up to the window's end, and reads
        // moving forward continue where the frame's decoder stopped.
        std::uint64_t at = decoder.produced();
        // A first pass through a frame, decoding it to its end for its check, keeps every window
        // it passes whole if it fits: the bytes are decoded anyway. A frame served as decoded keeps
        // only the wanted window, so that a jump forward does not evict the windows a walk comes
        // back to (its metadata) for windows it skipped.
        const std::uint64_t end = servedAsDecoded ? wantedStart + wanted.length : frame->raw_length;
        while (at < end) {
            const WindowSpan span = windowSpanFor(*frame, frame->raw_offset + at);
            const std::uint64_t spanEnd = span.base - frame->raw_offset + span.length;
            const bool isWanted = span.base == wanted.base;
            // A window the decoder's history will still hold when the pass ends takes only free
            // room: the older windows it would evict (the metadata a walk comes back to) are
            // worth more.
            const bool inHistory = end - (span.base - frame->raw_offset) <= decoder.historyKept();
            const bool keep = span.base == frame->raw_offset + at &&
                              (isWanted || (!servedAsDecoded && !windows_.holds(span.base))) &&
                              windows_.open(span, isWanted, !inHistory);
            for (bool kept = keep; kept && at < spanEnd;) {
                const std::uint64_t n = std::min<std::uint64_t>(spanEnd - at, scratch_.size());
                decoder.decode(scratch_.get(), n);
                at += n;
                // A window that runs out of room is dropped; the rest of it is only decoded.
                kept = windows_.append(scratch_.get(), n);
            }
            if (at < spanEnd) {
                decoder.decode(nullptr, spanEnd - at);
                at = spanEnd;
            }
        }
        if (!checked && at == frame->raw_length) {
            decoder.finish();
            frameChecked_[chunk][frameNumber] = true;
            frameServedUnchecked_[chunk][frameNumber] = false;
        } else if (!checked) {
            frameServedUnchecked_[chunk][frameNumber] = true;
        }
    } catch (...) {
        windows_.dropPass();
        decoder.abandon();
        throw;
    }
    trimDecoders(decoder);
    windows_.touch(wanted.base);
}

}  // namespace ovl::image
