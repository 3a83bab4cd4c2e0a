/*
 * Decides whether a parsed journal is consistent with itself, without touching the disk, and
 * throws ToolError at the first rule broken. Plain fields are checked before the sums built on
 * them, so later steps can divide by the sector size or subtract from the source size without
 * further tests. The chunk check ties the committed total to the chunk list, and the transaction
 * check then measures the part in flight from that total. The name and digest tests are shared
 * with other journal code, which relies on them before it deletes files or accepts records.
 */
#include "capture/journal/journal_validation.h"

#include <limits>
#include <string>
#include <unordered_set>

#include "base/tool_error.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/journal_reconciliation.h"
#include "capture/options/compression_settings.h"
#include "capture/options/option_limits.h"

namespace ovl::capture {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Accepts the 8-4-4-4-12 form in lower case only; upper-case digits and braces are refused, and
// the version and variant digits are not examined.
bool isCanonicalUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Tests by subtraction because the sum itself would wrap: with a at the maximum and b = 1, a
// exceeds maximum - 1 and the answer is true. A sum of exactly the maximum is still allowed.
bool addWouldOverflow(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b; }

void checkAllocationPriority(const CaptureJournal& j) {
    const CaptureRescueTotals& r = j.rescue;
    const std::uint64_t size = j.source.size_bytes;
    // The first comparison guards the subtraction in the second. For a source of 100 bytes with 60
    // cached, 40 failed bytes pass and 41 are refused.
    bool ok = r.priority_cached_bytes <= size && r.priority_failed_bytes <= size - r.priority_cached_bytes;
    // With the option off, the journal may carry no trace of priority reading: no order and both
    // counters zero.
    if (ok && !j.options.allocation_priority) {
        ok = r.read_order.empty() && r.priority_cached_bytes == 0 && r.priority_failed_bytes == 0;
    } else if (ok) {
        // An empty order is accepted even with the option on, and the counters are then held only
        // to the size limit above.
        ok = r.read_order.empty() || r.read_order == "allocated-priority-then-complete-sweep" ||
             r.read_order == "sequential-allocation-unavailable";
        if (ok && r.read_order == "sequential-allocation-unavailable") {
            // When sequential order was used because allocation data was unavailable, no bytes can
            // have been counted as priority reads.
            ok = r.priority_cached_bytes == 0 && r.priority_failed_bytes == 0;
        }
    }
    if (!ok) throw ToolError("capture allocation-priority counters or order are inconsistent");
}

void checkChunks(const CaptureJournal& j) {
    std::unordered_set<std::string> seen;
    std::uint64_t total = 0;
    for (const archive::ChunkRecord& chunk : j.chunks) {
        if (!isSafeArchiveFileName(chunk.filename) || chunk.compressed_size == 0 || chunk.raw_covered == 0 ||
            !isLowerSha256Hex(chunk.sha256)) {
            throw ToolError("capture journal contains an invalid committed chunk");
        }
        // Two records with one name would describe a single file on disk while their bytes were
        // counted twice in the total.
        if (!seen.insert(chunk.filename).second) {
            throw ToolError("capture journal contains a duplicate chunk filename");
        }
        if (addWouldOverflow(total, chunk.raw_covered)) {
            throw ToolError("capture journal raw byte count overflows");
        }
        total += chunk.raw_covered;
    }
    // The total must match exactly: chunks covering 400 and 300 bytes need raw_committed = 700,
    // and a source of at least 700 bytes. An empty list therefore requires raw_committed = 0.
    if (total != j.raw_committed || j.raw_committed > j.source.size_bytes) {
        throw ToolError("capture journal committed byte count is inconsistent");
    }
}

void checkTransaction(const CaptureJournal& j) {
    const CaptureTransaction& t = j.transaction;
    if (t.active) {
        // Reconciliation removes the partial file, and the final one unless it was committed:
        // names of any other form than the ones the capture writes (a part's name, and that name
        // followed by ".partial") could name a committed chunk, a PAR2 set, the manifest or the
        // rescue map, whose bytes a failing drive may not give twice.
        const std::string_view partialSuffix = ".partial";
        // isChunkPartName also accepts names ending in ".partial", so the suffix has to be
        // excluded separately for the final name.
        const bool finalIsPart =
            isChunkPartName(t.final_filename, j.options.image_base_name) && !t.final_filename.ends_with(partialSuffix);
        // The part in flight must start exactly where the committed bytes end and stay within the
        // source. With 100 bytes committed of 150, an intended length of 50 passes and 51 fails.
        // The overflow test stands before the addition so that a wrapped sum cannot look small
        // enough.
        bool ok = j.state != CaptureState::Complete && isSafeArchiveFileName(t.partial_filename) &&
                  isSafeArchiveFileName(t.final_filename) && finalIsPart &&
                  t.partial_filename == t.final_filename + std::string(partialSuffix) && t.sequence != 0 &&
                  t.raw_offset == j.raw_committed && t.intended_raw_bytes != 0 &&
                  !addWouldOverflow(t.raw_offset, t.intended_raw_bytes) &&
                  t.raw_offset + t.intended_raw_bytes <= j.source.size_bytes;
        // A final name already in the committed list would make the rollback's target a chunk that
        // must be kept.
        for (const archive::ChunkRecord& chunk : j.chunks) {
            if (chunk.filename == t.final_filename) ok = false;
        }
        // An inactive transaction must be entirely blank, so code that clears one has to reset all
        // its fields along with the flag.
        if (!ok) throw ToolError("capture journal has an invalid partial transaction");
    } else if (t.sequence != 0 || t.raw_offset != 0 || t.intended_raw_bytes != 0 || !t.partial_filename.empty() ||
               !t.final_filename.empty()) {
        throw ToolError("inactive capture transaction contains stale fields");
    }
}

}  // namespace

// Upper-case digits are refused, so a digest has a single accepted spelling. Empty text fails as
// well; callers that allow a missing digest test for that first.
bool isLowerSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isSafeArchiveFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Windows drops trailing spaces and dots from file names, so "a.part0001." could reach the
    // same file as "a.part0001".
    if (name.back() == ' ' || name.back() == '.') return false;
    for (const char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the control-character test; with it, non-ASCII UTF-8 names pass.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
        // Separators would lead out of the folder, and a colon can name a drive or an alternate
        // stream on Windows; the others are reserved in Windows file names.
        switch (c) {
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

void validateCaptureJournal(const CaptureJournal& j) {
    const CaptureSourceIdentity& s = j.source;
    const CaptureJournalOptions& o = j.options;
    if (j.schema_version != 1) {
        throw ToolError("unsupported capture journal schema version: " + std::to_string(j.schema_version));
    }
    if (!isCanonicalUuid(j.archive_id)) {
        throw ToolError("capture journal archive_id is not a canonical UUID");
    }
    if (j.created_utc.empty() || j.updated_utc.empty()) {
        throw ToolError("capture journal timestamps must not be empty");
    }
    if (j.machine.empty()) throw ToolError("capture journal machine name must not be empty");
    const bool imageFile = s.bus_type == "ImageFile";
    // A negative drive number is accepted for an image file alone. Refusing a zero sector size
    // here is what allows the remainder by sector_size further down.
    if (!(s.drive_number >= 0 || imageFile) || s.size_bytes == 0 || s.sector_size == 0) {
        throw ToolError("capture journal has incomplete source geometry");
    }
    if (imageFile && s.device_path.empty()) {
        throw ToolError("capture journal names an image source without its path");
    }
    // Either sample digest may be empty, but one that is present must be well formed.
    if ((!s.first_sample_sha256.empty() && !isLowerSha256Hex(s.first_sample_sha256)) ||
        (!s.last_sample_sha256.empty() && !isLowerSha256Hex(s.last_sample_sha256))) {
        throw ToolError("capture journal source fingerprint is not SHA-256");
    }
    // The encoder takes its level and worker count from here: a journal's owner may not choose
    // what the options refuse, such as a thread for every worker of an absurd count.
    // The text names the first value refused, with the rule its option applies, after the common
    // words every such refusal has.
    const auto invalidOption = [](const std::string& which) {
        throw ToolError("capture journal has invalid stored capture options: " + which);
    };
    if (o.compression.empty()) invalidOption("options.compression is empty; it must be \"zstd\"");
    if (o.compression_level < kMinCompressionLevel || o.compression_level > kMaxCompressionLevel) {
        invalidOption("options.compression_level is " + std::to_string(o.compression_level) + "; it must be between " +
                      std::to_string(kMinCompressionLevel) + " and " + std::to_string(kMaxCompressionLevel) +
                      ", as --zstd-level allows");
    }
    if (o.compression_workers < 1 || o.compression_workers > kMaxCompressionWorkers) {
        invalidOption("options.compression_workers is " + std::to_string(o.compression_workers) +
                      "; it must be between 1 and " + std::to_string(kMaxCompressionWorkers) +
                      ", as --zstd-threads allows");
    }
    if (o.chunk_size == 0)
        invalidOption("options.chunk_size is 0; it must be a whole number of GiB, as --chunk-size-gib allows");
    if (!isSafeArchiveFileName(o.image_base_name)) {
        invalidOption("options.image_base_name is not a plain file name of this folder");
    }
    // Chunks must end on sector boundaries: 1048576 bytes over 512-byte sectors leaves no
    // remainder, while 1048000 leaves 448 and is refused.
    if (o.chunk_size < s.sector_size || o.chunk_size % s.sector_size != 0) {
        throw ToolError("capture chunk size is not sector-aligned");
    }
    // The cast lets one comparison catch negatives too: -1 becomes 4294967295, which is above
    // 1000.
    if (static_cast<std::uint32_t>(o.par2_redundancy_percent) > 1000) {
        throw ToolError("capture journal PAR2 percentage is out of range: options.par2_redundancy_percent is " +
                        std::to_string(o.par2_redundancy_percent) + "; it must be between " +
                        std::to_string(kMinPar2RedundancyPercent) + " and " +
                        std::to_string(kMaxPar2RedundancyPercent) + ", as --par2-redundancy allows");
    }
    if (o.rescue_mode.empty() || o.consistency_mode.empty() || j.rescue.mode.empty() ||
        j.consistency.requested_mode.empty() || j.consistency.effective_mode.empty()) {
        throw ToolError("capture journal has an empty mode field");
    }
    const CaptureConsistencyRecord& c = j.consistency;
    // The counts must narrow at each stage: 3 discovered, 2 locked and 1 dismounted pass, but 2
    // dismounted with 1 locked do not.
    if (c.volumes_discovered < c.volumes_locked || c.volumes_locked < c.volumes_dismounted) {
        throw ToolError("capture consistency counters are inconsistent");
    }
    const CaptureRescueTotals& r = j.rescue;
    // The two outcomes may add up to less than the initial count, though not more: of 10
    // unreadable bytes, 6 recovered and 3 lost pass, while 6 and 5 fail.
    if (r.bytes_recovered > r.bytes_initially_unreadable || r.bytes_unrecoverable > r.bytes_initially_unreadable ||
        addWouldOverflow(r.bytes_recovered, r.bytes_unrecoverable) ||
        r.bytes_recovered + r.bytes_unrecoverable > r.bytes_initially_unreadable) {
        throw ToolError("capture rescue byte counters are inconsistent");
    }
    checkAllocationPriority(j);
    checkChunks(j);
    for (const CaptureReadError& e : j.read_errors) {
        // Each range must be non-empty and end within the source; ranges are not compared with one
        // another, so order and overlap go unchecked.
        if (e.length == 0 || addWouldOverflow(e.offset, e.length) || e.offset + e.length > s.size_bytes) {
            throw ToolError("capture journal has an out-of-range read error");
        }
    }
    checkTransaction(j);
    // Together with checkChunks this means the chunks of a complete journal add up to the full
    // source size. The reverse is not required: a journal in another state may already have all
    // bytes committed.
    if (j.state == CaptureState::Complete && j.raw_committed != s.size_bytes) {
        throw ToolError("complete capture journal does not cover the source");
    }
}

}  // namespace ovl::capture
