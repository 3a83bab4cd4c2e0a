// The standard sweep's reading and hashing, on two threads of their own: the source is read in
// 16 MiB blocks up to a few blocks ahead of the compressor, which takes them in order, and each
// block read is added to the image hash on the second thread while the compressor takes it. What the reader meets while
// reading a block (its log lines, the source's new unreadable regions, an error or a stall) reaches the consumer with
// that block, so the capture's journal, events and log stay exactly as when one thread did everything.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/log.h"
#include "platform/page_buffer.h"
#include "sources/block_source.h"
#include "sources/unreadable_run.h"

namespace ovl::capture {

inline constexpr std::uint64_t kCaptureReadBlockBytes = 16777216;

class SourceReadAhead {
public:
    struct Block {
        const unsigned char* data = nullptr;
        std::uint64_t length = 0;  // 0 at the end of the source
    };

    // Starts reading from the source's position. `regions` starts as the source's unreadable
    // regions and follows them block by block as next() hands the blocks over. A run of
    // `stallLimit` wholly zero-filled blocks (0 never) ends the reading with
    // SourceUnresponsiveError before that block is hashed. `depth` blocks are held at most. The
    // hash holds every block read once next() has handed over the end of the source.
    SourceReadAhead(sources::BlockSource& source, core::Sha256& imageHash, std::int32_t stallLimit,
                    std::vector<sources::BadRegion>& regions, std::size_t depth = 4);
    // Stops the reader after the read it is in and the hashing after its block, and waits for them.
    ~SourceReadAhead();
    SourceReadAhead(const SourceReadAhead&) = delete;
    SourceReadAhead& operator=(const SourceReadAhead&) = delete;

    // The next block in source order, once it is read (the end of the source once every block
    // is hashed); the block handed over before goes back to the reader when it is hashed too.
    // Writes the block's log lines and updates the regions first; an error the reader met in
    // this block's place, or any failure of the hash, is thrown here. The data stays valid
    // until the next call.
    Block next();

    // While held (the capture is paused at a checkpoint) the reader starts no read. Unheld, it
    // also waits while a pause is requested and a block is already queued: the consumer will
    // pause after a block it has, and the source rests meanwhile as with one thread.
    void holdReading(bool hold);

private:
    struct Slot {
        // Mapped as huge pages at a 2 MiB line, which unbuffered device reads accept too: four
        // page faults per block instead of four thousand.
        platform::PageBuffer buffer{kCaptureReadBlockBytes};
        std::uint64_t length = 0;
        std::vector<core::HeldLogLine> log;
        std::optional<std::vector<sources::BadRegion>> regions;  // set when the read changed them
        std::exception_ptr error;
    };

    void readAll();
    // Reads one block into the slot; false at the end of the source.
    bool fill(Slot& slot);
    void hashAll();

    sources::BlockSource& source_;
    core::Sha256& hash_;
    sources::UnreadableRun run_;
    std::vector<sources::BadRegion>& regions_;
    std::vector<std::unique_ptr<Slot>> slots_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t filled_ = 0;    // slots the reader has handed over, in order
    std::uint64_t taken_ = 0;     // slots next() has taken
    std::uint64_t returned_ = 0;  // slots given back by next()
    std::uint64_t hashed_ = 0;    // slots the hashing is done with
    std::exception_ptr hash_error_;
    bool stop_ = false;
    bool held_ = false;
    std::thread hasher_;
    std::thread reader_;
};

}  // namespace ovl::capture
