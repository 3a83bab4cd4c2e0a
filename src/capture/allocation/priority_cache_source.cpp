/*
 * Copies the planned ranges of a source into a folder of piece files and then acts as a source
 * that returns those pieces in place of the wrapped one's bytes. The constructor splits the plan
 * into pieces and checks an existing index against it, acquirePriorityRanges reads the pieces not
 * yet recorded, and read and readAt join cached and uncached stretches. All of them share
 * records_, the in-memory form of the index: good entries are served from files, failed ones fall
 * through to the wrapped source. removePriorityCache needs the plan that filled the cache, since
 * it derives the file names from it.
 */
#include "capture/allocation/priority_cache_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "archive/bounded_file.h"
#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "core/atomic_file.h"
#include "core/control.h"
#include "core/digest.h"
#include "core/paths.h"
#include "core/status_or_throw.h"
#include "core/time_text.h"
#include "image/allocation_protocol.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/volume_space.h"
#include "sources/aligned_buffer.h"
#include "sources/unreadable_run.h"

namespace ovl::capture {

namespace {

constexpr const char* kIndexName = "index.txt";
constexpr const char* kCacheHeader = "ostrandvale-priority-cache-v1 ";
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{128} << 20;
// A line from recordLine takes at most 243 characters besides its timestamp: two numbers of up to
// 20 digits, 6 for the state, 64 for the digest, 128 for the source and 5 spaces.
constexpr std::size_t kMaxRecordLine = 350;
constexpr std::size_t kMaxIdentity = 128;
constexpr std::uint64_t kHashBlock = 65536;
constexpr std::uint32_t kPieceReadTimeoutMs = 60000;
constexpr std::uint64_t kMaxPositionalRead = std::uint64_t{64} << 20;

bool isIdentityChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// These words stand in space-separated lines, so a space or line break in one would shift the
// fields after it. Provenance may also hold colons and dots.
bool isValidWord(std::string_view word, bool provenance) {
    if (word.empty() || word.size() > kMaxIdentity) return false;
    return std::all_of(word.begin(), word.end(),
                       [provenance](char c) { return isIdentityChar(c) || (provenance && (c == ':' || c == '.')); });
}

bool isLowerHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isMissing(const platform::FileStatus& status) { return status.kind == platform::FileStatus::Kind::missing; }
bool isLink(const platform::FileStatus& status) { return status.kind == platform::FileStatus::Kind::link; }
bool isFolder(const platform::FileStatus& status) { return status.kind == platform::FileStatus::Kind::folder; }

// The decimal start offset is the whole key: the piece at 1048576 is range-1048576.raw.
// Acquisition, reads and removal must all arrive at the same name.
std::filesystem::path rangeFileIn(const std::filesystem::path& cacheDirectory, std::uint64_t offset) {
    return cacheDirectory / ("range-" + std::to_string(offset) + ".raw");
}

// Shared by the index and the receipt. loadIndex expects these six fields in this order, so a
// change here makes existing indexes unreadable.
std::string recordLine(std::uint64_t offset, const PriorityCacheRecord& record) {
    return std::to_string(offset) + " " + std::to_string(record.length) + " " + (record.good ? "good" : "failed") +
           " " + record.sha256 + " " + record.acquiredUtc + " " + record.source;
}

// A crash while a range file or the index was being written leaves the atomic writer's
// temporary beside it. Such a file never held a recorded piece, so it is dropped; left in place
// it would make a reopened cache without an index, or the removal of a finished one, fail.
void discardInterruptedWrites(const std::filesystem::path& cacheDirectory) {
    std::vector<std::string> names;
    const int error = platform::listFolder(cacheDirectory, names);
    if (error != 0) throwFilesystemError("directory_iterator", cacheDirectory, error);
    std::vector<std::filesystem::path> leftovers;
    for (const std::string& name : names) {
        const bool ours = name.rfind("range-", 0) == 0 || name.rfind(kIndexName, 0) == 0;
        // Other entries are left in place for the later checks to report, such as the one for data
        // without an index.
        if (ours && core::isAtomicTemporaryName(name) &&
            core::statusOrThrow(cacheDirectory / name).kind == platform::FileStatus::Kind::regular) {
            leftovers.push_back(cacheDirectory / name);
        }
    }
    for (const std::filesystem::path& path : leftovers) {
        const int removeError = platform::removeFile(path);
        if (removeError != 0) throwFilesystemError("remove", path, removeError);
    }
}

}  // namespace

// Maps the start of each piece to its length. Ranges must be in ascending order and may touch but
// not overlap. With P for kPriorityPieceBytes, a range of 2P + 512 bytes gives pieces of P, P and
// 512 bytes. Touching ranges are not joined, so the piece boundaries depend on the exact range
// list and not just on the bytes covered. The sector size must not be zero.
std::map<std::uint64_t, std::uint64_t> validatePriorityPlan(const image::AllocationPlan& plan, std::uint64_t sourceSize,
                                                            std::uint32_t sectorSize) {
    std::map<std::uint64_t, std::uint64_t> pieces;
    std::uint64_t previousEnd = 0;
    std::uint64_t sum = 0;
    for (const sources::BadRegion& range : plan.ranges) {
        // The offset is compared with the source size before the subtraction, which would
        // otherwise wrap.
        if (range.length == 0 || range.offset < previousEnd || range.offset > sourceSize ||
            range.length > sourceSize - range.offset || range.offset % sectorSize != 0 ||
            range.length % sectorSize != 0) {
            throw ToolError("invalid priority plan");
        }
        for (std::uint64_t done = 0; done < range.length; done += kPriorityPieceBytes) {
            if (pieces.size() >= kMaxPriorityPieces) throw ToolError("priority cache record limit exceeded");
            pieces.emplace_hint(pieces.end(), range.offset + done, std::min(kPriorityPieceBytes, range.length - done));
        }
        previousEnd = range.offset + range.length;
        if (range.length > std::numeric_limits<std::uint64_t>::max() - sum) {
            throw ToolError("priority plan byte count mismatch");
        }
        sum += range.length;
    }
    if (sum != plan.total) throw ToolError("priority plan byte count mismatch");
    return pieces;
}

std::string hashPriorityCacheFile(const std::filesystem::path& path, std::uint64_t expectedLength) {
    platform::FileStatus status;
    if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular ||
        status.size != expectedLength) {
        throw ToolError("priority cache file is missing or changed");
    }
    platform::FileHandle file;
    const int openError = platform::openForReading(path, file);
    if (openError != 0) throw ToolError("priority cache read failed");
    core::Sha256 hash;
    std::vector<unsigned char> block(kHashBlock);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        if (platform::readAt(file.get(), total, block.data(), block.size(), got) != 0) {
            throw ToolError("priority cache read failed");
        }
        if (got == 0) break;
        hash.update(block.data(), got);
        total += got;
    }
    // The loop reads to the end of the file, so a file that grew or shrank after the status check
    // is caught here.
    if (total != expectedLength) throw ToolError("priority cache read failed");
    return hash.finishHex();
}

PriorityCacheSource::PriorityCacheSource(sources::BlockSource& inner, std::filesystem::path cacheDirectory,
                                         std::string_view identity, image::AllocationPlan plan)
    : inner_(&inner), cacheDirectory_(std::move(cacheDirectory)), plan_(std::move(plan)) {
    const std::uint32_t sector = inner.sectorSize();
    // Pieces must be whole sectors: a range starts on a sector, and stepping through it by the
    // piece size then keeps later pieces aligned too.
    if (sector == 0 || kPriorityPieceBytes % sector != 0 || !isValidWord(identity, false)) {
        throw ToolError("invalid priority cache identity");
    }
    const std::map<std::uint64_t, std::uint64_t> pieces = validatePriorityPlan(plan_, inner.size(), sector);

    // The index header holds a digest over the identity, source size, sector size and range list.
    // A changed range therefore gives another header, and loadIndex refuses the old cache instead
    // of serving pieces cut for a different plan.
    std::string identityText =
        kCacheHeader + std::string(identity) + " " + std::to_string(inner.size()) + " " + std::to_string(sector) + "\n";
    for (const sources::BadRegion& range : plan_.ranges) {
        identityText += std::to_string(range.offset) + " " + std::to_string(range.length) + "\n";
    }
    const std::string header = kCacheHeader + core::sha256Hex(identityText.data(), identityText.size());

    const platform::FileStatus status = core::statusOrThrow(cacheDirectory_);
    if (!isMissing(status)) {
        if (isLink(status) || !isFolder(status)) throw ToolError("invalid priority cache directory");
        discardInterruptedWrites(cacheDirectory_);
    } else {
        bool existed = false;
        const int error = platform::makeFolder(cacheDirectory_, existed);
        if (error != 0) throwFilesystemError("create_directory", cacheDirectory_, error);
    }
    const std::filesystem::path index = cacheDirectory_ / kIndexName;
    if (isMissing(core::statusOrThrow(index))) {
        std::vector<std::string> names;
        const int error = platform::listFolder(cacheDirectory_, names);
        if (error != 0) throwFilesystemError("is_empty", cacheDirectory_, error);
        // Without an index there is no digest to check the files against, so they are neither used
        // nor overwritten.
        if (!names.empty()) throw ToolError("priority cache has data but no index");
        core::writeStringAtomically(index, header + "\n", "priority cache index");
        return;
    }
    loadIndex(pieces, header);
}

// Rebuilds records_ and both byte counters, which are still empty when the constructor calls this.
// Each good piece is hashed again, so reopening a cache reads all of its cached bytes once.
void PriorityCacheSource::loadIndex(const std::map<std::uint64_t, std::uint64_t>& pieces, const std::string& header) {
    const std::filesystem::path index = cacheDirectory_ / kIndexName;
    const platform::FileStatus status = core::statusOrThrow(index);
    if (status.kind != platform::FileStatus::Kind::regular || status.size > kMaxIndexBytes) {
        throw ToolError("invalid priority cache index");
    }
    std::string bytes;
    int readError = 0;
    const archive::BoundedReadStatus read = archive::readFileBounded(index, kMaxIndexBytes, bytes, readError);
    if (read == archive::BoundedReadStatus::tooLarge) throw ToolError("invalid priority cache index");
    if (read != archive::BoundedReadStatus::ok) throw ToolError("priority index read failed");
    const std::size_t headerEnd = bytes.find('\n');
    if (bytes.empty() || std::string_view(bytes).substr(0, headerEnd) != header) {
        throw ToolError("priority cache belongs to another source or allocation plan");
    }
    std::string accepted = header + "\n";
    std::size_t at = headerEnd == std::string::npos ? bytes.size() : headerEnd + 1;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\n', at);
        // Records end with a line break, so text without one is incomplete. The index is rewritten
        // from the lines accepted so far, because the next append would otherwise continue the
        // broken line. The piece's range file may already exist and is written anew.
        if (end == std::string::npos) {
            // An append that a crash cut short: its piece is read again.
            core::writeStringAtomically(index, accepted, "discard incomplete priority cache record");
            return;
        }
        const std::string_view line(bytes.data() + at, end - at);
        at = end + 1;
        if (line.size() > kMaxRecordLine) throw ToolError("oversized priority cache record");
        const std::vector<std::string_view> fields = image::splitWords(line);
        if (fields.size() != 6) throw ToolError("invalid priority cache record");
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (!image::parseDecimalWord(fields[0], offset) || !image::parseDecimalWord(fields[1], length)) {
            throw ToolError("invalid priority cache number");
        }
        const auto piece = pieces.find(offset);
        // The length must equal the plan's piece, not merely fit inside it. A second record for
        // the same offset is refused, as it would be counted twice in the byte totals.
        if (piece == pieces.end() || piece->second != length || records_.count(offset) != 0 ||
            (fields[2] != "good" && fields[2] != "failed")) {
            throw ToolError("priority cache ranges do not match plan");
        }
        // The members are not in the order of the line: the digest comes before the state. The
        // fields are copied because the views point into the local text.
        PriorityCacheRecord record{length, std::string(fields[3]), fields[2] == "good", std::string(fields[4]),
                                   std::string(fields[5])};
        if (record.good) {
            if (!isLowerHexDigest(record.sha256) ||
                hashPriorityCacheFile(priorityRangeFileName(offset), length) != record.sha256) {
                throw ToolError("priority cache checksum mismatch");
            }
            cachedBytes_ += length;
        } else {
            // A failed piece stays on record, so acquirePriorityRanges does not try it again and
            // reads of it go to the wrapped source.
            if (record.sha256 != "-") throw ToolError("invalid failed priority record");
            failedBytes_ += length;
        }
        records_.emplace(offset, std::move(record));
        accepted.append(line);
        accepted += '\n';
    }
}

std::filesystem::path PriorityCacheSource::priorityRangeFileName(std::uint64_t offset) const {
    return rangeFileIn(cacheDirectory_, offset);
}

void PriorityCacheSource::acquirePriorityRanges(const ProgressHook& progress, const PauseHook& pause,
                                                std::int32_t maxConsecutiveFailures, std::string_view provenance) {
    if (!isValidWord(provenance, true)) throw ToolError("invalid allocation source provenance");
    const std::uint32_t sector = inner_->sectorSize();
    const std::map<std::uint64_t, std::uint64_t> pieces = validatePriorityPlan(plan_, inner_->size(), sector);
    // Failed pieces count as done, so progress resumes where it stopped: with 60 good and 10
    // failed bytes of 100 it goes on from 70.
    std::uint64_t done = cachedBytes_ + failedBytes_;
    sources::AlignedBuffer buffer(kPriorityPieceBytes, std::max<std::uint64_t>(4096, sector));
    sources::UnreadableRun run;
    run.limit = maxConsecutiveFailures;
    const std::filesystem::path index = cacheDirectory_ / kIndexName;

    for (const auto& [offset, length] : pieces) {
        // Cancel and pause act between pieces, when the index and the range files agree. The pause
        // hook comes before the skip test, so it is also heard while recorded pieces are passed
        // over.
        core::throwIfCancelled("acquiring allocated ranges");
        if (pause) pause();
        if (records_.count(offset) != 0) continue;

        // Starts out as a failed record, with the "-" that loadIndex requires for one; a good read
        // changes the state and digest below. The time is taken before the read.
        PriorityCacheRecord record{length, "-", false, core::utcTimestampNow(), std::string(provenance)};
        const sources::ReadResult result = inner_->readAt(offset, buffer.data(), length, kPieceReadTimeoutMs);
        // Leaves before a record is written, so the piece is read again when the pass is repeated.
        if (result.deviceGone) {
            throw DeviceDisconnectedError("source disappeared during allocation-priority acquisition");
        }
        record.good = result.ok && result.bytesRead == length;
        if (record.good) {
            const std::optional<platform::VolumeSpace> space = platform::volumeSpace(cacheDirectory_);
            if (space && space->freeBytes < length)
                throw ToolError("not enough space for the allocation-priority cache");
            const std::filesystem::path file = priorityRangeFileName(offset);
            if (isLink(core::statusOrThrow(file))) throw ToolError("priority cache target is a symbolic link");
            record.sha256 = core::sha256Hex(buffer.data(), length);
            core::writeFileAtomically(file, buffer.data(), length, "priority cache data");
        }
        // The range file is durable before the record that vouches for it.
        core::appendFileLocked(index, recordLine(offset, record) + "\n", "priority cache index");
        const bool good = record.good;
        records_.emplace(offset, std::move(record));
        (good ? cachedBytes_ : failedBytes_) += length;
        done += length;
        if (progress) progress(done, plan_.total);

        if (good) {
            run.count = 0;
            run.bytes = 0;
            continue;
        }
        if (run.count == 0) run.start_offset = offset;
        ++run.count;
        run.bytes += length;
        // A limit of 0 turns this off. With a limit of 3, two failures, a good piece and three
        // more failures stop the pass at the last one. Its record is already written, so a
        // repeated pass skips these pieces and counts from zero. Pieces skipped above neither
        // extend nor end the run.
        if (run.limit != 0 && run.count >= static_cast<std::uint32_t>(run.limit)) {
            throw SourceUnresponsiveError(sources::stalledSourceMessage(run));
        }
    }
}

// Lists the pieces in ascending offset order, including those taken over from an existing index,
// whatever order they were recorded in.
void PriorityCacheSource::writeAllocationReceipt(const std::filesystem::path& path) const {
    std::string text =
        "ostrandvale-allocation-acquisitions-v1\n"
        "# offset length state sha256 acquired_utc source\n"
        "# snapshot indices are zero-based [begin,end) entries in manifest [[capture_consistency.snapshots]]\n"
        "# good ranges override snapshot from_raw_offset; failed ranges use the ordinary sweep\n";
    for (const auto& [offset, record] : records_) text += recordLine(offset, record) + "\n";
    core::writeStringAtomically(path, text, "allocation acquisition receipt");
}

// Returns how many bytes from offset on come from one place. If a good piece covers the offset,
// record and recordOffset are set; otherwise they are left alone, so the caller must pass a null
// record. With good pieces of 100 bytes at 0 and 200 and 300 bytes wanted, offset 50 gives 50
// bytes from the piece at 0, and offset 100 gives 100 uncached bytes. The result is above zero
// when wanted is, which the callers' loops need to advance.
std::uint64_t PriorityCacheSource::findCachedRange(std::uint64_t offset, std::uint64_t wanted,
                                                   const PriorityCacheRecord*& record,
                                                   std::uint64_t& recordOffset) const {
    auto after = records_.upper_bound(offset);
    if (after != records_.begin()) {
        const auto at = std::prev(after);
        if (at->second.good && offset - at->first < at->second.length) {
            record = &at->second;
            recordOffset = at->first;
            return std::min(at->first + at->second.length - offset, wanted);
        }
    }
    // Failed pieces are stepped over, so one uncached stretch can run across several of them up to
    // the next good piece.
    for (; after != records_.end(); ++after) {
        if (after->second.good) return std::min(after->first - offset, wanted);
    }
    return wanted;
}

void PriorityCacheSource::readCachedRange(std::uint64_t recordOffset, std::uint64_t offset, void* buffer,
                                          std::uint64_t length) const {
    const PriorityCacheRecord& record = records_.at(recordOffset);
    const std::filesystem::path path = priorityRangeFileName(recordOffset);
    platform::FileHandle file;
    const int error = platform::openForReading(path, file);
    if (error != 0) throw ToolError("cannot open image file: " + core::pathToUtf8(path));
    std::size_t got = 0;
    // The stretch must lie within the recorded piece, and a short read means that the file no
    // longer has its recorded length.
    if (offset - recordOffset + length > record.length ||
        platform::readAt(file.get(), offset - recordOffset, buffer, static_cast<std::size_t>(length), got) != 0 ||
        got != length) {
        throw ToolError("priority cache changed during acquisition");
    }
}

std::uint64_t PriorityCacheSource::read(void* buffer, std::uint64_t length) {
    const std::uint64_t size = inner_->size();
    if (position_ >= size) return 0;
    length = std::min(length, size - position_);
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t delivered = 0;
    while (delivered < length) {
        core::throwIfCancelled("reading priority cache");
        const PriorityCacheRecord* record = nullptr;
        std::uint64_t recordOffset = 0;
        const std::uint64_t run = findCachedRange(position_, length - delivered, record, recordOffset);
        if (record) {
            readCachedRange(recordOffset, position_, out + delivered, run);
        } else {
            // Cached stretches do not move the wrapped source's own position, so it is set anew
            // before each read from it.
            inner_->seekTo(position_);
            if (inner_->read(out + delivered, run) != run) throw ToolError("short priority source read");
        }
        // Advanced after each stretch, so if a later one throws, the position stands behind the
        // bytes already delivered.
        position_ += run;
        delivered += run;
    }
    return delivered;
}

bool PriorityCacheSource::fillRuns(std::uint64_t offset, unsigned char* out, std::uint64_t length,
                                   std::uint32_t timeoutMs, sources::ReadResult& failure) {
    std::uint64_t done = 0;
    while (done < length) {
        const PriorityCacheRecord* record = nullptr;
        std::uint64_t recordOffset = 0;
        const std::uint64_t run = findCachedRange(offset + done, length - done, record, recordOffset);
        if (record) {
            readCachedRange(recordOffset, offset + done, out + done, run);
        } else {
            // The timeout applies to each stretch by itself, so a call made up of several uncached
            // stretches can take longer in all.
            const sources::ReadResult result = inner_->readAt(offset + done, out + done, run, timeoutMs);
            if (!result.ok) {
                failure = result;
                return false;
            }
            // A read that reports success but is short becomes a failure with zero bytes, as going
            // on would leave a gap in the output.
            if (result.bytesRead != run) {
                failure = sources::ReadResult{false, result.timedOut, true, 0, result.errorCode};
                return false;
            }
        }
        done += run;
    }
    return true;
}

sources::ReadResult PriorityCacheSource::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                                std::uint32_t timeoutMs) {
    const std::uint64_t size = inner_->size();
    // A length over the limit is refused, while one that merely passes the end of the source is
    // cut to fit. Unlike read, this neither uses nor moves position_.
    if (offset % inner_->sectorSize() != 0 || offset >= size || length > kMaxPositionalRead) {
        throw ToolError("invalid priority source read");
    }
    length = std::min(length, size - offset);
    // Filled first and copied only when complete, so a failure leaves the caller's buffer
    // untouched. The size of at least 1 covers a zero length, which succeeds with no bytes read.
    sources::AlignedBuffer temporary(std::max<std::uint64_t>(length, 1),
                                     std::max<std::uint64_t>(4096, inner_->sectorSize()));
    sources::ReadResult failure;
    if (!fillRuns(offset, temporary.data(), length, timeoutMs, failure)) return failure;
    std::memcpy(buffer, temporary.data(), length);
    return sources::ReadResult{true, false, false, length, 0};
}

void PriorityCacheSource::seekTo(std::uint64_t offset) {
    // The end itself is a valid position; the next read there returns 0.
    if (offset > inner_->size() || offset % inner_->sectorSize() != 0) throw ToolError("invalid priority source seek");
    position_ = offset;
}

void removePriorityCache(const std::filesystem::path& cacheDirectory, const image::AllocationPlan& plan) {
    const platform::FileStatus status = core::statusOrThrow(cacheDirectory);
    if (isMissing(status)) return;
    if (isLink(status) || !isFolder(status)) throw ToolError("invalid completed priority cache directory");
    // No source is at hand here, so the largest size and a sector of 1 make those limits pass. The
    // order of the ranges, the total and the split into pieces are still checked as before.
    const std::map<std::uint64_t, std::uint64_t> pieces =
        validatePriorityPlan(plan, std::numeric_limits<std::uint64_t>::max(), 1);
    discardInterruptedWrites(cacheDirectory);
    for (const auto& piece : pieces) {
        // A failed piece has no range file, so this relies on removeFile returning 0 for a missing
        // one.
        if (platform::removeFile(rangeFileIn(cacheDirectory, piece.first)) != 0) {
            throw ToolError("could not remove completed priority cache data");
        }
    }
    // The index goes after the range files, so an interrupted removal does not leave data without
    // an index.
    const std::filesystem::path index = cacheDirectory / kIndexName;
    int error = platform::removeFile(index);
    if (error != 0) throwFilesystemError("remove", index, error);
    error = platform::removeFolder(cacheDirectory);
    if (error == ENOTEMPTY || error == EEXIST || error == ENOENT)
        throw ToolError("priority cache contains unexpected files");
    if (error != 0) throwFilesystemError("remove", cacheDirectory, error);
}

}  // namespace ovl::capture
