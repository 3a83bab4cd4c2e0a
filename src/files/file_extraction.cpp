#include "files/file_extraction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/tool_error.h"
#include "core/block_output.h"
#include "core/control.h"
#include "core/digest.h"
#include "core/json_escape.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "files/extraction_names.h"
#include "files/extraction_output.h"
#include "files/extraction_plan.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "platform/path_resolution.h"
#include "platform/volume_space.h"

namespace ovl::files {
namespace {

constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
// Each file or stream is written here, in the output folder, and renamed to its own name only
// once complete: an interrupted extraction never leaves a file that looks whole under a final
// name (a large output is preallocated at its full size).
constexpr const char* kPartialOutputName = "partial-output.incomplete";
// Files from this size on are written through a BlockOutput.
constexpr std::uint64_t kBlockWriteBytes = std::uint64_t{16} << 20;

// Where the extraction writes: the typed path made absolute and tidied (a ".." kept for the
// kernel, which resolves it after a link), its parent resolved through links (it must exist),
// and the final name appended again.
std::filesystem::path outputRoot(const std::filesystem::path& typed) {
    const std::filesystem::path normal = core::tidyPath(std::filesystem::absolute(typed));
    std::error_code error;
    const std::filesystem::path parent = platform::canonicalPath(normal.parent_path(), error);
    if (error) throw std::filesystem::filesystem_error("canonical", normal.parent_path(), error);
    return parent / normal.filename();
}

void requireFreeSpace(const std::filesystem::path& folder, std::uint64_t needed) {
    platform::VolumeSpace space;
    if (const int error = platform::volumeSpace(folder, space); error != 0) {
        throw std::filesystem::filesystem_error("space", folder, std::error_code(error, std::generic_category()));
    }
    if (space.freeBytes < needed) throw ToolError("not enough free space for selected files");
}

void writeWhole(const std::filesystem::path& path, const std::string& text) {
    ExtractionOutput output = createExclusiveFile(path);
    output.write(text.data(), text.size());
    output.close();
}

// The file-relative gaps of a layout in ascending order, walked forward as the output grows.
class GapCursor {
public:
    explicit GapCursor(std::vector<sources::BadRegion> gaps) : gaps_(std::move(gaps)) {
        std::sort(gaps_.begin(), gaps_.end(),
                  [](const sources::BadRegion& a, const sources::BadRegion& b) { return a.offset < b.offset; });
    }

    // Zeroes the bytes of `piece` (file range [at, at + length)) that a gap covers.
    void zero(std::uint8_t* piece, std::uint64_t at, std::uint64_t length) {
        while (first_ < gaps_.size() && endOf(gaps_[first_]) <= at) ++first_;
        const std::uint64_t end = at + length;
        for (std::size_t i = first_; i < gaps_.size() && gaps_[i].offset < end; ++i) {
            const std::uint64_t from = std::max(gaps_[i].offset, at);
            const std::uint64_t to = std::min(endOf(gaps_[i]), end);
            if (from < to) std::memset(piece + (from - at), 0, to - from);
        }
    }

private:
    static std::uint64_t endOf(const sources::BadRegion& gap) {
        return gap.length > UINT64_MAX - gap.offset ? UINT64_MAX : gap.offset + gap.length;
    }

    std::vector<sources::BadRegion> gaps_;
    std::size_t first_ = 0;
};

// Collects an output's bytes in pieces of at most 1 MiB and hands each full piece over once: a
// layout of one segment per cluster then costs one write, one hash update and one cancel check
// per MiB instead of per cluster. Placed bytes that follow each other in the image are read in
// one go. A small output is written from one buffer of its own and hashed here; a large one
// (`blocks`) is read straight into the blocks of a BlockOutput, which writes and hashes them on
// threads of their own while the next ones are read.
class PieceWriter {
public:
    PieceWriter(image::ImageSource& image, const std::vector<sources::BadRegion>& gaps, ExtractionOutput& output,
                core::BlockOutput* blocks, std::uint64_t size)
        : image_(image),
          gaps_(gaps),
          output_(output),
          blocks_(blocks),
          piece_(blocks != nullptr ? 0 : static_cast<std::size_t>(std::clamp(size, kSmallestPiece, kPieceBytes))) {
        startPiece();
    }

    std::uint64_t position() const { return written_ + filled_; }
    bool atPieceStart() const { return filled_ == 0; }
    std::uint64_t room() const { return capacity_ - filled_; }
    // Where the next `length` (at most room()) bytes go; commit() them once they are there.
    std::uint8_t* next() {
        flushRead();
        return base_ + filled_;
    }
    void commit(std::uint64_t length) { advance(length); }
    // Queues `length` (at most room()) placed bytes from `imageOffset`.
    void queueImage(std::uint64_t imageOffset, std::uint64_t length) {
        if (readLength_ != 0 && readOffset_ + readLength_ != imageOffset) flushRead();
        if (readLength_ == 0) {
            readOffset_ = imageOffset;
            readAt_ = filled_;
        }
        readLength_ += length;
        advance(length);
    }
    // Writes what is collected; the next piece starts at position().
    void flush() {
        flushRead();
        if (filled_ == 0) return;
        gaps_.zero(base_, written_, filled_);
        if (blocks_ != nullptr) {
            blocks_->commit(static_cast<std::size_t>(filled_));
        } else {
            output_.write(base_, static_cast<std::size_t>(filled_));
            hash_.update(base_, static_cast<std::size_t>(filled_));
        }
        written_ += filled_;
        filled_ = 0;
        startPiece();
    }
    std::string finishHex() { return blocks_ != nullptr ? blocks_->finishHex() : hash_.finishHex(); }

private:
    // Below this a file's buffer is only as large as the file.
    static constexpr std::uint64_t kSmallestPiece = 4096;

    // A piece never crosses a block, so that it is one run of memory.
    void startPiece() {
        base_ = blocks_ != nullptr ? blocks_->space() : piece_.data();
        capacity_ = blocks_ != nullptr ? std::min<std::uint64_t>(kPieceBytes, blocks_->room()) : piece_.size();
    }
    void advance(std::uint64_t length) {
        filled_ += length;
        if (filled_ == capacity_) flush();
    }
    void flushRead() {
        if (readLength_ == 0) return;
        image_.readInto(readOffset_, base_ + readAt_, readLength_, true);
        readLength_ = 0;
    }

    image::ImageSource& image_;
    GapCursor gaps_;
    ExtractionOutput& output_;
    core::BlockOutput* blocks_;
    std::vector<std::uint8_t> piece_;
    std::uint8_t* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t filled_ = 0;
    std::uint64_t written_ = 0;
    // Placed bytes queued for the piece: [readOffset_, + readLength_) of the image, at readAt_.
    std::uint64_t readOffset_ = 0;
    std::uint64_t readLength_ = 0;
    std::uint64_t readAt_ = 0;
    core::Sha256 hash_;
};

// Writes one output's bytes from its layout and returns their SHA-256: inline bytes, the
// segments, then zeros up to the entry's size; every gap written as zeros.
// The blocks' memory (`reuse`) passes from one large file to the next.
std::string writeLayout(image::ImageSource& image, const fs::FileLayout& layout, std::uint64_t size,
                        ExtractionOutput& output, core::BlockBuffers& reuse) {
    // Threads and blocks of their own pay off only for a large file; its blocks go straight to the
    // device where the file system allows, so the final flush has little left to wait for.
    std::optional<core::BlockOutput> blocks;
    if (size >= kBlockWriteBytes) {
        blocks.emplace(output.descriptor(), kExtractionWriteFailure, true, false, &reuse);
        blocks->reserve(size);
    }
    PieceWriter writer(image, layout.gaps, output, blocks ? &*blocks : nullptr, size);
    const auto copy = [&writer](const std::uint8_t* bytes, std::uint64_t length) {
        for (std::uint64_t done = 0; done < length;) {
            const std::uint64_t n = std::min(writer.room(), length - done);
            std::memcpy(writer.next(), bytes + done, static_cast<std::size_t>(n));
            writer.commit(n);
            done += n;
        }
    };
    const auto zero = [&writer](std::uint64_t length) {
        for (std::uint64_t done = 0; done < length;) {
            const std::uint64_t n = std::min(writer.room(), length - done);
            std::memset(writer.next(), 0, static_cast<std::size_t>(n));
            writer.commit(n);
            done += n;
        }
    };

    copy(layout.inlineBytes.data(), layout.inlineBytes.size());
    for (const fs::LayoutSegment& segment : layout.segments) {
        if (segment.fileOffset != writer.position()) throw ToolError("non-contiguous extraction layout");
        for (std::uint64_t p = 0; p < segment.length;) {
            // Once per piece: a piece starts where the room is whole.
            if (writer.atPieceStart()) core::throwIfCancelledAtInterval("extracting file bytes");
            const std::uint64_t length = std::min(writer.room(), segment.length - p);
            if (segment.sparse || segment.missing) {
                zero(length);
            } else if (segment.decoder) {
                const std::vector<std::uint8_t> piece = segment.decoder->decode(p, length);
                if (piece.size() != length) throw ToolError("filesystem reader decoded the wrong number of bytes");
                copy(piece.data(), length);
            } else {
                writer.queueImage(segment.imageOffset + p, length);
            }
            p += length;
        }
    }
    writer.flush();
    while (writer.position() < size) {
        core::throwIfCancelledAtInterval("writing missing file bytes");
        zero(std::min(kPieceBytes, size - writer.position()));
    }
    writer.flush();
    return writer.finishHex();
}

bool isReceiptName(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The report writes a property's value as a bare JSON number, so only a decimal integer keeps
// the line valid.
bool isReceiptValue(const std::string& value) {
    const std::size_t digits = !value.empty() && value[0] == '-' ? 1 : 0;
    if (value.size() <= digits) return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(digits), value.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string rangesJson(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    std::string out = "[";
    for (const auto& [offset, length] : ranges) {
        if (out.size() > 1) out += ',';
        out += "{\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) + "}";
    }
    return out + "]";
}

// The report writes every control byte as \u00xx.
std::string reportString(std::string_view text) { return core::jsonQuoted(text, core::JsonControls::unicodeEscapes); }

std::string member(const char* key, const std::string& jsonValue) {
    return std::string(",\"") + key + "\":" + jsonValue;
}

std::string headerLine(const std::string& imageSha256, std::int32_t volume, const std::string& filesystem,
                       const std::string& selectedPath) {
    return "{\"schema\":\"ostrandvale-file-extraction-v1\"" + member("image_sha256", reportString(imageSha256)) +
           member("volume", std::to_string(volume)) + member("filesystem", reportString(filesystem)) +
           member("selected_path", reportString(selectedPath)) + member("gap_fill", "\"zero\"") + "}\n";
}

// `outputPath` (relative to the output folder) is reported only for a name that had to be
// shortened; otherwise it is "files/" and the entry's path.
std::string directoryLine(const fs::ImageFile& entry, const std::string& outputPath) {
    return "{\"path\":" + reportString(entry.path) + member("kind", "\"directory\"") +
           (outputPath.empty() ? "" : member("output_path", reportString(outputPath))) + "}\n";
}

std::string outputLine(const fs::ImageFile& entry, const fs::FileLayout& layout, const std::string& sha256,
                       const std::string& outputPath, const fs::EntryProperties& properties) {
    const bool stream = !entry.streamName.empty();
    std::string line = "{\"path\":" + reportString(entry.path) + member("kind", stream ? "\"stream\"" : "\"file\"") +
                       member("size", std::to_string(entry.size)) + member("state", reportString(layout.state)) +
                       member("output_sha256", reportString(sha256)) + member("detail", reportString(layout.detail));
    if (stream) line += member("stream_name", reportString(entry.streamName));
    if (!outputPath.empty()) line += member("output_path", reportString(outputPath));
    for (const auto& [name, value] : properties) line += "," + reportString(name) + ":" + value;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    for (const sources::BadRegion& gap : layout.gaps) gaps.emplace_back(gap.offset, gap.length);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zeros;
    for (const fs::LayoutSegment& segment : layout.segments) {
        if (segment.sparse) zeros.emplace_back(segment.fileOffset, segment.length);
    }
    return line + member("gaps", rangesJson(gaps)) + member("logical_zero_ranges", rangesJson(zeros)) + "}\n";
}

std::string finalLine(const ExtractionTotals& totals) {
    return "{\"complete\":true" + member("files", std::to_string(totals.files)) +
           member("incomplete_files", std::to_string(totals.incompleteFiles)) +
           member("streams", std::to_string(totals.streams)) +
           member("incomplete_streams", std::to_string(totals.incompleteStreams)) + "}\n";
}

// Gives the complete output `partial` (in the open folder `from`) its final name `name` in the
// open folder `to`, which must still be free; `output` names it in messages.
void moveIntoPlace(int from, const std::filesystem::path& partial, int to, const std::filesystem::path& name,
                   const std::filesystem::path& output) {
    const int error = platform::renameNoReplaceBetween(from, partial, to, name);
    if (error == EEXIST) throw ToolError("cannot create extraction file exclusively: " + core::pathToUtf8(output));
    if (error != 0) {
        throw ToolError("cannot move extracted output into place: " + core::pathToUtf8(output) + " (" +
                        platform::formatSystemError(error) + ")");
    }
}

// The written path's folder ('/'-separated, empty at the top) and its last component.
std::pair<std::string, std::string> splitWritten(const std::string& written) {
    const std::size_t slash = written.rfind('/');
    if (slash == std::string::npos) return {std::string(), written};
    return {written.substr(0, slash), written.substr(slash + 1)};
}

void announce(const fs::ImageFile& entry, const fs::FileLayout& layout, std::uint64_t done, std::uint64_t planned) {
    // Deep down an event is mostly the escaped path: not built when nobody reads it.
    if (!core::porcelainMode()) return;
    std::string event = core::beginEvent(entry.streamName.empty() ? "extracted-file" : "extracted-stream");
    core::appendStringField(event, "path", entry.path);
    core::appendStringField(event, "stream_name", entry.streamName);
    core::appendStringField(event, "state", layout.state);
    core::appendUnsignedField(event, "size", entry.size);
    core::emitEvent(event);
    const double percent = planned == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(planned);
    core::emitProgress("extract-files", percent, done, planned);
}

}  // namespace

ExtractionTotals extractFiles(image::ImageSource& image, fs::FilesystemReader& reader, const fs::ImageFile& selected,
                              const std::filesystem::path& outputDirectory, const std::string& imageSha256,
                              std::int32_t volumeNumber) {
    ExtractionPlan plan(reader);
    planExtraction(plan, selected, 0);

    const std::filesystem::path root = outputRoot(outputDirectory);
    requireRealParentDirectory(root.parent_path());
    requireFreeSpace(root.parent_path(), plan.plannedBytes);

    requireNewExtractionDirectory(root);
    const std::filesystem::path marker = root / kIncompleteMarkerName;
    writeWhole(marker, kIncompleteMarkerText);
    const std::filesystem::path filesRoot = root / "files";
    requireNewExtractionDirectory(filesRoot);
    if (plan.anyStream) requireNewExtractionDirectory(root / "streams");
    ExtractionOutput report = createExclusiveFile(root / kExtractionReportName);
    const std::string header = headerLine(imageSha256, volumeNumber, reader.filesystemName(), selected.path);
    report.write(header.data(), header.size());

    ExtractionTotals totals;
    ExtractionNames names(platform::maxFileNameBytes(filesRoot));
    // Outputs are made and moved through open folders: the partial file in R, the final names in
    // the folders the walk enters (each checked once) or in R/streams.
    platform::FileHandle rootFolder;
    platform::FileHandle streamsFolder;
    if (const int error = platform::openFolder(root, rootFolder); error != 0) {
        throw std::filesystem::filesystem_error("open", root, std::error_code(error, std::generic_category()));
    }
    if (plan.anyStream) {
        if (const int error = platform::openSubfolder(rootFolder.get(), "streams", streamsFolder); error != 0) {
            throw std::filesystem::filesystem_error("open", root / "streams",
                                                    std::error_code(error, std::generic_category()));
        }
    }
    ExtractionFolders folders(filesRoot);
    core::BlockBuffers blockMemory;
    const std::filesystem::path partial = root / kPartialOutputName;
    std::uint64_t streamNumber = 0;
    forEachPlannedRecord(reader, selected, [&](const fs::ImageFile& entry) {
        const bool stream = !entry.streamName.empty();
        // Relative to R, reported when it is not "files/" + the entry's path.
        std::string reportedOutput;
        std::filesystem::path output;
        int outputFolder = -1;
        std::filesystem::path outputName;
        std::string written;
        if (stream) {
            reportedOutput = "streams/" + std::to_string(++streamNumber) + ".bin";
            outputName = std::to_string(streamNumber) + ".bin";
            output = root / "streams" / outputName;
            outputFolder = streamsFolder.get();
        } else {
            written = names.written(entry.path);
            if (written != entry.path) reportedOutput = "files/" + written;
            const auto [folder, name] = splitWritten(written);
            outputFolder = folders.enter(folder);
            outputName = core::pathFromUtf8(name);
            output = filesRoot / core::pathFromUtf8(written);
        }
        core::throwIfCancelledAtInterval("extracting files");

        if (entry.directory && !stream) {
            folders.create(written);
            const std::string line = directoryLine(entry, reportedOutput);
            report.write(line.data(), line.size());
            return;
        }

        const fs::FileLayout layout = reader.layout(entry);
        ExtractionOutput file = createExclusiveFileIn(rootFolder.get(), kPartialOutputName, partial);
        const std::string sha256 = writeLayout(image, layout, entry.size, file, blockMemory);
        file.close();
        moveIntoPlace(rootFolder.get(), kPartialOutputName, outputFolder, outputName, output);
        const fs::EntryProperties properties = reader.properties(entry);
        for (const auto& [name, value] : properties) {
            if (!isReceiptName(name) || !isReceiptValue(value)) {
                throw ToolError("invalid receipt field from filesystem reader");
            }
        }
        const std::string line = outputLine(entry, layout, sha256, reportedOutput, properties);
        report.write(line.data(), line.size());

        const bool intact = layout.state == fs::kLayoutIntact;
        if (stream) {
            ++totals.streams;
            if (!intact) ++totals.incompleteStreams;
        } else {
            ++totals.files;
            if (!intact) ++totals.incompleteFiles;
        }
        totals.bytes += entry.size;
        announce(entry, layout, totals.bytes, plan.plannedBytes);
    });

    const std::string last = finalLine(totals);
    report.write(last.data(), last.size());
    report.close();
    // The marker may only go once every byte above is on stable storage: after a crash, a folder
    // without it must hold a complete extraction.
    if (platform::syncFilesystemOf(root) != 0) throw ToolError(kExtractionWriteFailure);
    platform::FileStatus markerStatus;
    int error = platform::fileStatus(marker, markerStatus);
    if (error == 0 && markerStatus.kind == platform::FileStatus::Kind::missing) {
        throw ToolError("cannot clear incomplete extraction marker");
    }
    if (error == 0) error = platform::removeFile(marker);
    if (error != 0) {
        throw std::filesystem::filesystem_error("remove", marker, std::error_code(error, std::generic_category()));
    }
    platform::syncFolder(root);
    return totals;
}

}  // namespace ovl::files
