// The allocation-priority cache: a block source around the capture's real source that keeps the
// allocated ranges read first in "capture-priority-cache" and serves them from there when the
// sweep reaches them. It survives an interrupted capture: a resume reopens it, checks it against
// the same source and plan, and reads only the pieces not yet recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "image/allocation_plan.h"
#include "sources/block_source.h"

namespace ovl::capture {

// Allocated ranges are read, cached and recorded in pieces of at most this size.
inline constexpr std::uint64_t kPriorityPieceBytes = std::uint64_t{16} << 20;
inline constexpr std::size_t kMaxPriorityPieces = 1000000;

struct PriorityCacheRecord {
    std::uint64_t length = 0;
    std::string sha256;  // 64 lower-case hex digits, or "-" for a failed piece
    bool good = false;   // read whole and kept in its range file
    std::string acquiredUtc;
    std::string source;  // provenance word of where the bytes came from
};

// Piece offset -> piece length. Throws "invalid priority plan", "priority cache record limit
// exceeded" and "priority plan byte count mismatch".
std::map<std::uint64_t, std::uint64_t> validatePriorityPlan(const image::AllocationPlan& plan, std::uint64_t sourceSize,
                                                            std::uint32_t sectorSize);

// The SHA-256 hex of a range file that must be a regular file of `expectedLength` bytes.
std::string hashPriorityCacheFile(const std::filesystem::path& path, std::uint64_t expectedLength);

// Deletes a finished cache: the plan's range files, the index and the folder. Anything else in
// the folder is left and makes it fail.
void removePriorityCache(const std::filesystem::path& cacheDirectory, const image::AllocationPlan& plan);

class PriorityCacheSource final : public sources::BlockSource {
public:
    using ProgressHook = std::function<void(std::uint64_t done, std::uint64_t total)>;
    using PauseHook = std::function<void()>;

    // Creates the cache or reopens and verifies it. `inner` outlives this object. `identity` is
    // the capture's archive id.
    PriorityCacheSource(sources::BlockSource& inner, std::filesystem::path cacheDirectory, std::string_view identity,
                        image::AllocationPlan plan);

    // Reads every piece that has no record yet, ascending. `maxConsecutiveFailures` 0 never stops.
    void acquirePriorityRanges(const ProgressHook& progress, const PauseHook& pause,
                               std::int32_t maxConsecutiveFailures, std::string_view provenance);

    // The receipt "allocation-acquisitions.txt" of every record.
    void writeAllocationReceipt(const std::filesystem::path& path) const;

    std::uint64_t read(void* buffer, std::uint64_t length) override;
    sources::ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                               std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return inner_->size(); }
    std::uint32_t sectorSize() const override { return inner_->sectorSize(); }
    const std::vector<sources::BadRegion>& badRegions() const override { return inner_->badRegions(); }
    std::uint64_t zeroFilledBytes() const override { return inner_->zeroFilledBytes(); }

    // The length of the run at `offset` (at most `wanted`) served wholly from one good record
    // (then `record` and `recordOffset` are set) or wholly from the real source.
    std::uint64_t findCachedRange(std::uint64_t offset, std::uint64_t wanted, const PriorityCacheRecord*& record,
                                  std::uint64_t& recordOffset) const;
    void readCachedRange(std::uint64_t recordOffset, std::uint64_t offset, void* buffer, std::uint64_t length) const;
    std::filesystem::path priorityRangeFileName(std::uint64_t offset) const;

    const std::map<std::uint64_t, PriorityCacheRecord>& records() const { return records_; }
    std::uint64_t cachedBytes() const { return cachedBytes_; }
    std::uint64_t failedBytes() const { return failedBytes_; }

private:
    void loadIndex(const std::map<std::uint64_t, std::uint64_t>& pieces, const std::string& header);
    // Fills [offset, offset + length) run by run; false with `failure` set when the real source
    // did not deliver a run.
    bool fillRuns(std::uint64_t offset, unsigned char* out, std::uint64_t length, std::uint32_t timeoutMs,
                  sources::ReadResult& failure);

    sources::BlockSource* inner_;
    std::filesystem::path cacheDirectory_;
    image::AllocationPlan plan_;
    std::map<std::uint64_t, PriorityCacheRecord> records_;
    std::uint64_t position_ = 0;
    std::uint64_t cachedBytes_ = 0;
    std::uint64_t failedBytes_ = 0;
};

}  // namespace ovl::capture
