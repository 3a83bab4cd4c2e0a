#include "capture/rescue/rescue_window.h"

#include <fcntl.h>
#include <algorithm>
#include <cstring>
#include <string>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/inherited_ownership.h"
#include "core/paths.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "sources/aligned_buffer.h"
#include "sources/unreadable_run.h"

namespace ovl::capture {
namespace {

constexpr const char* kStep = "rescue imaging";

[[noreturn]] void throwDeviceGone(std::uint64_t offset) {
    throw DeviceDisconnectedError("the source drive stopped answering at offset " + std::to_string(offset) +
                                  " during rescue: it was unplugged or its bridge reset. The capture is "
                                  "checkpointed; reconnect the drive and resume.");
}

// At least one sector, rounded down to whole sectors.
std::uint64_t wholeSectors(std::uint64_t bytes, std::uint64_t sector) {
    return std::max(bytes, sector) / sector * sector;
}

std::uint32_t timeoutOf(std::int32_t ms) { return ms < 0 ? 0u : static_cast<std::uint32_t>(ms); }

// What one window's passes share: the source, the spool, the one read buffer and the counts.
class WindowRescue {
public:
    WindowRescue(sources::BlockSource& source, std::uint64_t offset, std::uint64_t length,
                 const std::filesystem::path& spoolPath, const RescueSettings& settings)
        : source_(source),
          start_(offset),
          end_(offset + length),
          sector_(source.sectorSize()),
          spoolPath_(spoolPath),
          settings_(settings),
          fastBlock_(wholeSectors(settings.fast_read_bytes, sector_)),
          trimBlock_(wholeSectors(settings.trim_read_bytes, sector_)),
          buffer_(fastBlock_, std::max<std::uint64_t>(4096, sector_)) {
        // Created (or cut back) without following a link: the regular file of the archive folder,
        // written through this descriptor only.
        const int error = platform::openFileForWriting(spoolPath, O_WRONLY | O_CREAT | O_TRUNC, spool_);
        if (error != 0) throw ToolError("failed to create rescue spool " + core::pathToUtf8(spoolPath));
        // The archive's owner's, as every file of the archive, should a stopped run leave it.
        if (const int owned = core::inheritNewFileOwnership(spoolPath, spool_.get()); owned != 0) {
            platform::throwSystemError(
                owned, "failed to set the owner and mode of rescue spool " + core::pathToUtf8(spoolPath));
        }
        stats_.passes = 1;
    }

    RescueStats run() {
        fastPass();
        if (!fastFailed_.empty()) {
            ++stats_.passes;
            trimPass();
        }
        sectorPasses();
        // Some filesystems report a failed write only when the file is closed.
        if (spool_.close() != 0) throw ToolError("failed to flush rescue spool " + core::pathToUtf8(spoolPath_));
        return std::move(stats_);
    }

private:
    // One read of [offset, offset + length) after the checkpoint. Returns true when it arrived;
    // the bytes are then in the buffer.
    bool readBlock(std::uint64_t offset, std::uint64_t length, std::int32_t timeoutMs) {
        rescueCheckpoint(settings_);
        const sources::ReadResult r = source_.readAt(offset, buffer_.data(), length, timeoutOf(timeoutMs));
        if (r.deviceGone) throwDeviceGone(offset);
        if (r.ok) return true;
        if (r.timedOut) ++stats_.timeouts;
        return false;
    }

    void keep(std::uint64_t offset, std::uint64_t length) {
        writeRescueSpool(spool_.get(), offset - start_, buffer_.data(), length, spoolPath_);
        goodBytes_ += length;
    }

    void report() {
        if (settings_.progress) settings_.progress(goodBytes_, end_ - start_);
    }

    void fastPass() {
        sources::UnreadableRun run;
        run.limit = settings_.max_consecutive_failures;
        for (std::uint64_t at = start_; at < end_;) {
            const std::uint64_t n = std::min(fastBlock_, end_ - at);
            if (readBlock(at, n, settings_.fast_timeout_ms)) {
                keep(at, n);
                run.count = 0;
                run.bytes = 0;
            } else {
                // The spool must hold zeros wherever nothing was read, whatever the read left.
                std::memset(buffer_.data(), 0, static_cast<std::size_t>(n));
                writeRescueSpool(spool_.get(), at - start_, buffer_.data(), n, spoolPath_);
                fastFailed_.push_back({at, n});
                if (run.count == 0) run.start_offset = at;
                ++run.count;
                run.bytes += n;
                if (run.limit > 0 && run.count >= static_cast<std::uint32_t>(run.limit)) {
                    throw SourceUnresponsiveError(sources::stalledSourceMessage(run));
                }
            }
            report();
            at += n;
        }
    }

    void trimPass() {
        for (const sources::BadRegion& range : fastFailed_) {
            const std::uint64_t rangeEnd = range.offset + range.length;
            for (std::uint64_t at = range.offset; at < rangeEnd;) {
                const std::uint64_t n = std::min(trimBlock_, rangeEnd - at);
                if (readBlock(at, n, settings_.retry_timeout_ms)) {
                    keep(at, n);
                    stats_.bytes_recovered += n;
                } else {
                    trimFailed_.push_back({at, n});
                }
                report();
                at += n;
            }
        }
    }

    // A sector's length: whole, except the short last sector of a source whose size is not a
    // whole number of sectors.
    std::uint64_t sectorLength(std::uint64_t offset) const { return std::min<std::uint64_t>(sector_, end_ - offset); }

    void sectorPasses() {
        std::vector<std::uint64_t> sectors;
        for (const sources::BadRegion& range : trimFailed_) {
            for (std::uint64_t s = range.offset; s < range.offset + range.length; s += sector_) sectors.push_back(s);
        }
        const int allowed = rescueSectorPasses(settings_.mode);
        for (int pass = 1; pass <= allowed && !sectors.empty(); ++pass) {
            ++stats_.passes;
            std::vector<std::uint64_t> kept;
            const auto retry = [&](std::uint64_t s) {
                const std::uint64_t n = sectorLength(s);
                if (readBlock(s, n, settings_.retry_timeout_ms)) {
                    keep(s, n);
                    stats_.bytes_recovered += n;
                } else {
                    kept.push_back(s);
                }
                report();
            };
            // Odd passes walk down from the highest sector, the even pass walks up: a drive
            // that fails near a weak spot in one direction may read it coming from the other.
            if (pass % 2 == 1) {
                std::for_each(sectors.rbegin(), sectors.rend(), retry);
            } else {
                std::for_each(sectors.begin(), sectors.end(), retry);
            }
            std::sort(kept.begin(), kept.end());
            kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
            sectors = std::move(kept);
        }
        for (const std::uint64_t s : sectors) {
            const std::uint64_t n = sectorLength(s);
            if (!stats_.unresolved.empty() && stats_.unresolved.back().offset + stats_.unresolved.back().length == s) {
                stats_.unresolved.back().length += n;
            } else {
                stats_.unresolved.push_back({s, n});
            }
            stats_.bytes_unrecoverable += n;
        }
    }

    sources::BlockSource& source_;
    std::uint64_t start_;
    std::uint64_t end_;
    std::uint64_t sector_;
    const std::filesystem::path& spoolPath_;
    const RescueSettings& settings_;
    std::uint64_t fastBlock_;
    std::uint64_t trimBlock_;
    sources::AlignedBuffer buffer_;
    platform::FileHandle spool_;
    RescueStats stats_;
    std::uint64_t goodBytes_ = 0;
    std::vector<sources::BadRegion> fastFailed_;
    std::vector<sources::BadRegion> trimFailed_;
};

}  // namespace

void rescueCheckpoint(const RescueSettings& settings) {
    core::throwIfCancelled(kStep);
    if (core::isPauseRequested()) {
        if (settings.pause_hook) {
            settings.pause_hook();
        } else {
            core::waitForResume(kStep);
        }
    }
}

void writeRescueSpool(int spool, std::uint64_t relativeOffset, const void* data, std::uint64_t length,
                      const std::filesystem::path& spoolPath) {
    if (platform::writeAllAt(spool, relativeOffset, data, static_cast<std::size_t>(length)) != 0) {
        throw ToolError("failed to write rescue spool " + core::pathToUtf8(spoolPath));
    }
}

RescueStats rescueRangeToFile(sources::BlockSource& source, std::uint64_t offset, std::uint64_t length,
                              const std::filesystem::path& spoolPath, const RescueSettings& settings) {
    if (settings.mode == RescueMode::None) throw ToolError("rescueRangeToFile requires a rescue mode");
    const std::uint64_t size = source.size();
    if (length == 0 || offset + length < offset || offset + length > size) {
        throw ToolError("invalid rescue source range");
    }
    const std::uint64_t sector = source.sectorSize();
    if (sector == 0) throw ToolError("rescue range must be sector-aligned");
    // The one range end that may cut a sector is the end of a source that ends mid-sector.
    const bool endsAtShortTail = offset + length == size && size % sector != 0;
    if (offset % sector != 0 || (length % sector != 0 && !endsAtShortTail)) {
        throw ToolError("rescue range must be sector-aligned");
    }
    WindowRescue window(source, offset, length, spoolPath, settings);
    return window.run();
}

}  // namespace ovl::capture
