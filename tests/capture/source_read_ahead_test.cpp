#include "capture/source_read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/tool_error.h"
#include "core/control.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

constexpr std::uint64_t kBlock = kCaptureReadBlockBytes;

// Whole blocks whose first byte is their number; the read of block `failAt` fails.
class CountingSource final : public sources::BlockSource {
public:
    explicit CountingSource(std::uint64_t blocks) : size_(blocks * kBlock) {}
    std::atomic<int> reads{0};
    std::uint64_t failAt = ~0ull;

    std::uint64_t read(void* buffer, std::uint64_t length) override {
        ++reads;
        const std::uint64_t block = position_ / kBlock;
        if (block == failAt) throw DeviceDisconnectedError("block " + std::to_string(block) + " is gone");
        const std::uint64_t n = std::min(length, size_ - position_);
        if (n != 0) *static_cast<unsigned char*>(buffer) = static_cast<unsigned char>(block);
        position_ += n;
        return n;
    }
    sources::ReadResult readAt(std::uint64_t, void*, std::uint64_t, std::uint32_t) override { return {}; }
    void seekTo(std::uint64_t offset) override { position_ = offset; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return 512; }
    const std::vector<sources::BadRegion>& badRegions() const override { return regions_; }
    std::uint64_t zeroFilledBytes() const override { return 0; }

private:
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<sources::BadRegion> regions_;
};

// A reader over a counting source; the source's read of block `failAt` fails.
struct Reading {
    Reading(std::uint64_t blocks, std::size_t depth, std::uint64_t failAt = ~0ull)
        : source(withFailure(blocks, failAt)), reader(*source, hash, 0, regions, depth) {}
    static std::unique_ptr<CountingSource> withFailure(std::uint64_t blocks, std::uint64_t failAt) {
        auto source = std::make_unique<CountingSource>(blocks);
        source->failAt = failAt;
        return source;
    }
    std::unique_ptr<CountingSource> source;
    core::Sha256 hash;
    std::vector<sources::BadRegion> regions;
    SourceReadAhead reader;
};

// Waits until the reader has started `count` reads, then a while longer so that a reader that
// went on would be seen.
void awaitReads(const CountingSource& source, int count) {
    for (int i = 0; i < 2000 && source.reads < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Takes blocks until the end or an error; "0 1 2 end" or "0 1 <error>".
std::string takeAll(SourceReadAhead& reader) {
    std::string seen;
    try {
        for (;;) {
            const SourceReadAhead::Block block = reader.next();
            if (block.length == 0) return seen + "end";
            seen += std::to_string(block.data[0]) + " ";
        }
    } catch (const std::exception& e) {  // a read error
        return seen + e.what();
    } catch (const CancelledError& e) {  // a cancel, which no catch of std::exception sees
        return seen + e.what();
    }
}

TEST(SourceReadAhead, ReadsAtMostItsDepthAheadAndHandsBlocksOverInOrder) {
    Reading r(6, 3);
    awaitReads(*r.source, 3);
    EXPECT_EQ(r.source->reads, 3);  // the queue is full: nothing more is read
    EXPECT_EQ(takeAll(r.reader), "0 1 2 3 4 5 end");
    EXPECT_EQ(r.source->reads, 7);  // six blocks and the read that met the end
}

// The image is hashed on a thread of its own while the compressor takes the blocks: the hash
// holds every block, in order, once the end of the source is handed over.
TEST(SourceReadAhead, TheHashHoldsEveryBlockWhenTheEndIsHandedOver) {
    for (const std::uint64_t blocks : {1ull, 2ull, 7ull}) {
        SCOPED_TRACE(blocks);
        Reading r(blocks, 3);
        core::Sha256 expected;
        std::string block(kBlock, '\0');
        for (std::uint64_t i = 0; i < blocks; ++i) {
            const SourceReadAhead::Block taken = r.reader.next();
            ASSERT_EQ(taken.length, kBlock);
            block[0] = static_cast<char>(i);
            ASSERT_EQ(std::memcmp(taken.data, block.data(), block.size()), 0);
            expected.update(block.data(), block.size());
        }
        EXPECT_EQ(r.reader.next().length, 0u);
        EXPECT_EQ(r.hash.finishHex(), expected.finishHex());
    }
}

TEST(SourceReadAhead, AReadErrorComesAfterTheBlocksReadBeforeIt) {
    Reading r(6, 4, 2);
    EXPECT_EQ(takeAll(r.reader), "0 1 block 2 is gone");
    awaitReads(*r.source, 3);
    EXPECT_EQ(r.source->reads, 3);  // nothing is read after the failure
}

TEST(SourceReadAhead, LeavingWithAFullQueueStopsTheReader) {
    auto r = std::make_unique<Reading>(100, 2);
    CountingSource* source = r->source.get();
    awaitReads(*source, 2);
    EXPECT_EQ(r->reader.next().data[0], 0);
    // The block taken is still in use, so the reader waits for room and must end without it.
    auto kept = std::move(r->source);
    r.reset();
    EXPECT_EQ(source->reads, 2);
}

TEST(SourceReadAheadDeathTest, ACancelWhileTheQueueIsFullComesAfterTheBlocksAlreadyRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir control;
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            Reading r(10, 3);
            awaitReads(*r.source, 3);
            std::ofstream(control.path() / "cancel") << "";
            const std::string seen = takeAll(r.reader);
            awaitReads(*r.source, 3);
            std::fprintf(stderr, "%s; %d reads\n", seen.c_str(), r.source->reads.load());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "0 1 2 cancelled by user during imaging; 3 reads\n");
}

}  // namespace
}  // namespace ovl::capture
