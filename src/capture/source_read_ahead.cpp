#include "capture/source_read_ahead.h"

#include <algorithm>
#include <chrono>

#include "base/tool_error.h"
#include "core/control.h"

namespace ovl::capture {
namespace {

// Sources append a region or extend the last one, so the size and the last region tell
// whether a read changed the list.
bool sameRegions(const std::vector<sources::BadRegion>& regions, std::size_t count, const sources::BadRegion& last) {
    if (regions.size() != count) return false;
    return count == 0 || regions.back() == last;
}

constexpr auto kPausePoll = std::chrono::milliseconds(20);

}  // namespace

SourceReadAhead::SourceReadAhead(sources::BlockSource& source, core::Sha256& imageHash, std::int32_t stallLimit,
                                 std::vector<sources::BadRegion>& regions, std::size_t depth)
    : source_(source), hash_(imageHash), regions_(regions) {
    run_.limit = stallLimit;
    regions_ = source.badRegions();
    // One block is with the consumer while the others are read.
    for (std::size_t i = 0; i < std::max<std::size_t>(depth, 2); ++i) slots_.push_back(std::make_unique<Slot>());
    hasher_ = std::thread([this] { hashAll(); });
    try {
        reader_ = std::thread([this] { readAll(); });
    } catch (...) {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        hasher_.join();
        throw;
    }
}

SourceReadAhead::~SourceReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
    hasher_.join();
}

SourceReadAhead::Block SourceReadAhead::next() {
    std::unique_lock lock(mutex_);
    if (returned_ < taken_) {
        returned_ = taken_;
        changed_.notify_all();
    }
    changed_.wait(lock, [this] { return hash_error_ || filled_ > taken_; });
    if (hash_error_) std::rethrow_exception(hash_error_);
    Slot& slot = *slots_[taken_ % slots_.size()];
    ++taken_;
    // The source's end is handed over only with the image hash complete.
    if (slot.length == 0 && !slot.error) {
        changed_.wait(lock, [this] { return hash_error_ || hashed_ == filled_; });
        if (hash_error_) std::rethrow_exception(hash_error_);
    }
    lock.unlock();

    // The reader leaves a handed-over slot alone until the next call gives it back.
    core::writeHeldLogLines(slot.log);
    if (slot.regions) regions_ = std::move(*slot.regions);
    if (slot.error) std::rethrow_exception(slot.error);
    return {slot.buffer.get(), slot.length};
}

void SourceReadAhead::holdReading(bool hold) {
    {
        const std::lock_guard lock(mutex_);
        held_ = hold;
    }
    changed_.notify_all();
}

void SourceReadAhead::readAll() {
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock lock(mutex_);
            // A slot is filled again once next() gave it back and the hashing is done with it.
            changed_.wait(
                lock, [this] { return stop_ || (!held_ && filled_ - std::min(returned_, hashed_) < slots_.size()); });
            if (stop_) return;
            if (filled_ > taken_) {
                lock.unlock();
                const bool pausing = core::isPauseRequested();
                lock.lock();
                if (pausing) {
                    // The pause marker is a file: look again shortly.
                    changed_.wait_for(lock, kPausePoll, [this] { return stop_; });
                    continue;
                }
            }
            slot = slots_[filled_ % slots_.size()].get();
        }
        bool more = false;
        slot->log.clear();
        slot->regions.reset();
        slot->error = nullptr;
        slot->length = 0;
        try {
            const core::HoldLogLines hold(slot->log);
            more = fill(*slot);
        } catch (...) {
            slot->error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            ++filled_;
        }
        changed_.notify_all();
        if (!more) return;
    }
}

bool SourceReadAhead::fill(Slot& slot) {
    // Nothing more is read once a cancel is requested; the consumer meets it in order.
    core::throwIfCancelled("imaging");
    const std::vector<sources::BadRegion>& regions = source_.badRegions();
    const std::size_t regionCount = regions.size();
    const sources::BadRegion lastRegion = regions.empty() ? sources::BadRegion{} : regions.back();
    const std::uint64_t zeroBefore = source_.zeroFilledBytes();
    const std::uint64_t blockOffset = source_.position();
    const std::uint64_t n = source_.read(slot.buffer.get(), kCaptureReadBlockBytes);
    if (!sameRegions(source_.badRegions(), regionCount, lastRegion)) slot.regions = source_.badRegions();
    slot.length = n;
    if (n == 0) return false;

    if (source_.zeroFilledBytes() - zeroBefore < n) {
        run_.count = 0;
        run_.bytes = 0;
    } else {
        if (run_.count == 0) run_.start_offset = blockOffset;
        ++run_.count;
        run_.bytes += n;
        if (run_.limit != 0 && run_.count >= static_cast<std::uint32_t>(run_.limit)) {
            throw SourceUnresponsiveError(sources::stalledSourceMessage(run_));
        }
    }
    return true;
}

void SourceReadAhead::hashAll() {
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || hashed_ < filled_; });
            if (stop_) return;
            slot = slots_[hashed_ % slots_.size()].get();
        }
        // A slot that ended the reading (its end or an error) holds nothing to hash.
        const bool last = slot->length == 0 || slot->error;
        try {
            if (!last) hash_.update(slot->buffer.get(), static_cast<std::size_t>(slot->length));
        } catch (...) {
            const std::lock_guard lock(mutex_);
            hash_error_ = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            ++hashed_;
        }
        changed_.notify_all();
        if (last || hash_error_) return;
    }
}

}  // namespace ovl::capture
