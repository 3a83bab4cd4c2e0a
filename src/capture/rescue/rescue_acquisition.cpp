#include "capture/rescue/rescue_acquisition.h"

#include <algorithm>

#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "capture/run/capture_checkpoints.h"
#include "core/control.h"
#include "core/porcelain.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "sources/aligned_buffer.h"

namespace ovl::capture {
namespace {

constexpr std::uint64_t kCompressPieceBytes = 16777216;

// Reads the finished spool back and writes it into the open part, adding it to the run's image
// hash and committed position. Returns the bytes written.
std::uint64_t compressSpool(CaptureRun& run, const std::filesystem::path& spoolPath, std::uint64_t windowLength,
                            FramedChunkWriter& writer) {
    platform::FileHandle spool;
    const int openError = platform::openForReading(spoolPath, spool);
    if (openError != 0) throw ToolError("cannot reopen completed rescue spool");
    sources::AlignedBuffer piece(kCompressPieceBytes, 4096);
    auto* bytes = reinterpret_cast<char*>(piece.data());
    std::uint64_t fed = 0;
    // Never more than the window: bytes beyond it are not this chunk's and must not reach the
    // image hash or the encoder before the size check refuses them.
    while (fed < windowLength) {
        core::throwIfCancelled("rescue chunk compression");
        const auto want = static_cast<std::size_t>(std::min(kCompressPieceBytes, windowLength - fed));
        std::size_t n = 0;
        if (platform::readAt(spool.get(), fed, bytes, want, n) != 0) {
            throw ToolError("rescue spool size changed before compression");
        }
        if (n == 0) break;
        run.imageHash.update(bytes, n);
        run.committedPosition += n;
        fed += n;
        // Checked before the window's last bytes are written: they complete the part, which the
        // writer then commits at once.
        if (fed == windowLength) {
            char beyond = 0;
            std::size_t extra = 0;
            if (platform::readAt(spool.get(), fed, &beyond, 1, extra) != 0 || extra != 0) {
                throw ToolError("rescue spool size changed before compression");
            }
        }
        writer.write(bytes, n);
        if (n < want) break;
    }
    return fed;
}

}  // namespace

void runRescueAcquisition(CaptureRun& run, sources::BlockSource& source, FramedChunkWriter& writer,
                          std::optional<RescueStats>& pendingStats) {
    const std::filesystem::path& archiveDir = run.archiveDir;
    const ArchiveOptions& options = run.options;
    CaptureJournal& journal = run.journal;
    std::uint64_t& committedPosition = run.committedPosition;
    const std::uint64_t size = run.drive.size;
    const std::filesystem::path spoolPath = archiveDir / kRescueSpoolName;

    while (committedPosition < size) {
        core::throwIfCancelled("rescue imaging");
        const std::uint64_t windowStart = committedPosition;
        // A window fills one part, cut at the journal's chunk size as the writer cuts it.
        const std::uint64_t windowLength = std::min(size - windowStart, journal.options.chunk_size);

        core::ProgressThrottle throttle;
        RescueSettings settings;
        settings.mode = options.rescue_mode;
        settings.max_consecutive_failures = options.max_consecutive_block_failures;
        settings.pause_hook = [&archiveDir, &journal] { pauseAtCheckpoint(archiveDir, journal); };
        settings.progress = [&throttle, windowStart, size](std::uint64_t done, std::uint64_t length) {
            if (!core::porcelainMode() || length == 0) return;
            const double percent = static_cast<double>(windowStart + done) * 100.0 / static_cast<double>(size);
            if (throttle.shouldEmit(percent)) core::emitProgress("imaging", percent, windowStart + done, size);
        };
        RescueStats stats = rescueRangeToFile(source, windowStart, windowLength, spoolPath, settings);

        if (pendingStats.has_value()) throw ToolError("rescue statistics are already pending a chunk commit");
        pendingStats = std::move(stats);

        // A window short of the source's end fills its part, which the writer has committed.
        const std::uint64_t fed = compressSpool(run, spoolPath, windowLength, writer);
        if (fed != windowLength) throw ToolError("rescue spool size changed before compression");
        if (committedPosition >= size) writer.finish();

        const int removeError = platform::removeFile(spoolPath);
        if (removeError != 0) throwMemberError(removeError, "failed to remove rescue spool");
    }
}

void applyPendingRescueStats(CaptureJournal& journal, std::optional<RescueStats>& pendingStats) {
    if (!pendingStats.has_value()) return;
    const RescueStats& s = *pendingStats;
    CaptureRescueTotals& r = journal.rescue;
    r.completed_passes += static_cast<std::uint32_t>(s.passes);
    r.bytes_initially_unreadable += s.bytes_recovered + s.bytes_unrecoverable;
    r.bytes_recovered += s.bytes_recovered;
    r.bytes_unrecoverable += s.bytes_unrecoverable;
    r.timeouts += s.timeouts;
    r.last_pass = "sector-retry";
    r.detail = "bounded fast/trim/alternating sector passes";
    for (const sources::BadRegion& range : s.unresolved) {
        journal.addReadError(range, static_cast<std::uint32_t>(s.passes), "unresolved after multipass rescue");
    }
    pendingStats.reset();
}

}  // namespace ovl::capture
