// Rescue reading of one window of a failing source into a spool file: a fast pass of large
// blocks, a trim pass over the failed blocks in small blocks, then one or three passes over the
// remaining sectors one at a time, alternating direction. Bytes that stay unreadable are zero.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "capture/options/rescue_mode.h"
#include "sources/bad_region.h"
#include "sources/block_source.h"

namespace ovl::capture {

// The spool of the window being rescued, in the archive folder.
inline constexpr const char* kRescueSpoolName = "capture-rescue.raw.partial";

struct RescueSettings {
    RescueMode mode = RescueMode::None;
    std::uint64_t fast_read_bytes = 16777216;
    std::uint64_t trim_read_bytes = 65536;
    std::int32_t fast_timeout_ms = 60000;
    std::int32_t retry_timeout_ms = 10000;
    std::int32_t max_consecutive_failures = 0;  // fast blocks in a row that fail; 0 never stops
    std::function<void()> pause_hook;           // called at a checkpoint while a pause is requested
    std::function<void(std::uint64_t goodBytes, std::uint64_t windowLength)> progress;
};

struct RescueStats {
    std::uint64_t passes = 0;                    // 1 fast, +1 trim, +1 per sector pass that ran
    std::uint64_t bytes_recovered = 0;           // failed in the fast pass, read later
    std::uint64_t bytes_unrecoverable = 0;       // still unreadable after the last sector pass
    std::uint64_t timeouts = 0;                  // reads of any pass that ended by their time limit
    std::vector<sources::BadRegion> unresolved;  // absolute, ascending, adjacent sectors merged

    friend bool operator==(const RescueStats&, const RescueStats&) = default;
};

// Runs before every read of every pass: a cancel throws CancelledError; a pause requested is
// honoured through the pause hook, or waited out here when there is none.
void rescueCheckpoint(const RescueSettings& settings);

// Writes `length` bytes at `relativeOffset` of the open spool. Throws "failed to write rescue
// spool " + path.
void writeRescueSpool(int spool, std::uint64_t relativeOffset, const void* data, std::uint64_t length,
                      const std::filesystem::path& spoolPath);

// Rescues [offset, offset + length) of the source into the spool (truncated first), the bytes
// at their offsets relative to `offset`. The range must be whole sectors, except that it may
// end at the end of a source whose size is not a whole number of sectors: that short last
// sector is read on its own like any other. Throws DeviceDisconnectedError when the source
// vanishes and SourceUnresponsiveError when the fast pass meets the settings' limit of failed
// blocks in a row.
RescueStats rescueRangeToFile(sources::BlockSource& source, std::uint64_t offset, std::uint64_t length,
                              const std::filesystem::path& spoolPath, const RescueSettings& settings);

}  // namespace ovl::capture
