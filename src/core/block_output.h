// An open file written in large blocks on threads of its own while its SHA-256 is computed over
// the same blocks on another and the next ones are decoded or read: a rebuilt raw image, a large
// file extracted from one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/background_sync.h"
#include "core/block_pipeline.h"
#include "core/digest.h"

namespace ovl::core {

class BlockOutput {
public:
    // `descriptor` is written from its current position on. `writeFailure` is the message of a
    // failed write, followed by the system's error. With `flushAhead`, for a caller that will
    // flush the file to stable storage, the file is written from its start, its blocks straight
    // to the device where the file system allows (else the system is asked to start writing
    // them as they go out), several at once at their own offsets, and what is written is flushed
    // to stable storage as it goes: the final flush then has little left to wait for, and filling
    // this machine's fresh page-cache memory, dearer than the device, is avoided. Without
    // `namesSystemError` a failure is the message alone, for callers whose message says it all.
    // With `reuse`, the blocks' memory is taken from it and given back at the end (as
    // BlockPipeline does).
    BlockOutput(int descriptor, std::string writeFailure, bool flushAhead = false, bool namesSystemError = true,
                BlockBuffers* reuse = nullptr);
    // An output abandoned before finishHex (a failure, a cancel) stops after the blocks being
    // written; a file whose size was reserved is cut back to the bytes written in order.
    ~BlockOutput();
    BlockOutput(const BlockOutput&) = delete;
    BlockOutput& operator=(const BlockOutput&) = delete;

    // With `flushAhead`, before anything is handed over: the file will hold `bytes` bytes. Its
    // size is reserved up front, so that the blocks in flight at once extend nothing; finishHex
    // gives back what was reserved and not written.
    void reserve(std::uint64_t bytes);

    // The message of failures of the blocks handed over from now on.
    void setWriteFailure(std::string text) { writeFailure_ = std::move(text); }

    // Room to decode into directly, and the hand-over of the first `length` bytes written there.
    std::uint8_t* space() { return block_ + used_; }
    std::size_t room() const { return blocks_.bufferBytes() - used_; }
    void commit(std::size_t length);

    void append(const std::uint8_t* data, std::size_t length);
    void appendZeros(std::uint64_t count);

    // Bytes accepted so far.
    std::uint64_t written() const { return written_; }

    // Writes what is left and returns the SHA-256 of every byte as lower-case hex. A failed
    // write of an earlier block is thrown here or by the hand-over after it.
    std::string finishHex();

private:
    void flush();
    void writeBlock(std::uint64_t block, const unsigned char* data, std::size_t length);
    [[noreturn]] void throwFailure(const std::string& message, int error) const;

    int descriptor_;
    bool flushAhead_;
    bool namesSystemError_;
    std::uint64_t reserved_ = 0;
    bool finished_ = false;
    std::string writeFailure_;
    std::vector<std::string> blockFailures_;  // the message each queued block fails with
    std::uint64_t submittedBlocks_ = 0;
    // The writing threads' own: whether direct writes are on, per lane (a lane's blocks are
    // written by one thread), and the bytes written since the last flush ahead.
    struct Lane {
        bool direct = false;
    };
    std::vector<Lane> lanes_;
    std::atomic<std::uint64_t> unflushed_{0};
    // With `flushAhead`; outlives the blocks' threads, which ask it for flushes.
    std::unique_ptr<BackgroundSync> syncAhead_;
    Sha256 hash_;
    // Last, so that its threads stop before what they use goes.
    BlockPipeline blocks_;
    std::uint8_t* block_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace ovl::core
