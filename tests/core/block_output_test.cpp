#include "core/block_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest.h"
#include "platform/durable_file.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// `length` bytes of a pattern that differs with `seed`.
std::vector<std::uint8_t> piece(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 4093);
    return bytes;
}

TEST(BlockOutput, WritesAndHashesEveryByteInOrderAcrossBlocks) {
    // Pieces of every size an extraction hands over (frames smaller and larger than a block, the
    // last one short, runs of zeros, decoding straight into the block), together far more than
    // the blocks in flight, so every block is reused.
    struct Step {
        enum Kind { Append, Zeros, Decode } kind;
        std::size_t length;
    };
    const std::vector<Step> steps = {
        {Step::Append, 3},
        {Step::Append, kMiB + 1},
        {Step::Append, 9 * kMiB + 7},
        {Step::Zeros, 5 * kMiB - 2},
        {Step::Decode, 3 * kMiB},
        {Step::Append, 4 * kMiB},
        {Step::Zeros, 1},
        {Step::Append, 17 * kMiB + 5},
        {Step::Decode, 2 * kMiB + 11},
        {Step::Append, 12345},
    };
    std::uint64_t total = 0;
    for (const Step& step : steps) total += step.length;
    struct Case {
        const char* name;
        bool flushAhead;
        std::uint64_t reserve;  // 0: none
    };
    const Case cases[] = {
        {"at the position", false, 0},
        {"flushed ahead", true, 0},
        {"flushed ahead, size reserved", true, total},
        {"flushed ahead, more reserved than written", true, total + 50 * kMiB + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir.path() / "image.img";
        platform::FileHandle file;
        ASSERT_EQ(platform::createExclusive(path, file), 0);
        std::vector<std::uint8_t> expected;
        BlockOutput output(file.get(), "write failed", c.flushAhead);
        if (c.reserve != 0) output.reserve(c.reserve);
        std::uint8_t seed = 1;
        for (const Step& step : steps) {
            const std::vector<std::uint8_t> bytes =
                step.kind == Step::Zeros ? std::vector<std::uint8_t>(step.length, 0) : piece(step.length, seed++);
            if (step.kind == Step::Append) output.append(bytes.data(), bytes.size());
            if (step.kind == Step::Zeros) output.appendZeros(bytes.size());
            for (std::size_t at = 0; step.kind == Step::Decode && at < bytes.size();) {
                const std::size_t take = std::min<std::size_t>({output.room(), bytes.size() - at, 1000 * 1000});
                std::memcpy(output.space(), bytes.data() + at, take);
                output.commit(take);
                at += take;
            }
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(output.written(), expected.size());
        EXPECT_EQ(output.finishHex(), sha256Hex(expected.data(), expected.size()));
        ASSERT_EQ(file.close(), 0);
        EXPECT_TRUE(test::readFileBytes(path) == expected);
    }
}

TEST(BlockOutput, AnAbandonedOutputWithItsSizeReservedIsCutBackToTheBytesWrittenInOrder) {
    // A failure or a cancel elsewhere ends the output midway: the file must not keep the reserved
    // size, as if zeros had been extracted. What stays is a run of whole blocks from the start
    // (those written by then), never more than was handed over.
    test::TempDir dir;
    const fs::path path = dir.path() / "image.img";
    platform::FileHandle file;
    ASSERT_EQ(platform::createExclusive(path, file), 0);
    const std::vector<std::uint8_t> bytes = piece(13 * kMiB + 5, 9);
    {
        BlockOutput output(file.get(), "write failed", true);
        output.reserve(64 * kMiB);
        output.append(bytes.data(), bytes.size());
    }
    ASSERT_EQ(file.close(), 0);
    const std::vector<std::uint8_t> left = test::readFileBytes(path);
    EXPECT_LE(left.size(), 12 * kMiB);
    EXPECT_EQ(left.size() % (4 * kMiB), 0u);
    EXPECT_TRUE(std::equal(left.begin(), left.end(), bytes.begin()));
}

TEST(BlockOutput, AFailedWriteSaysWhatWasBeingWrittenWhenItWasHandedOver) {
    // On a full device every write fails. The first block went out under the first message; the
    // failure may only be seen later, after the message changed, and must still carry the first.
    // A device, which the opens for files of an archive folder refuse: opened directly.
    platform::FileHandle full(::open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!full.isOpen()) GTEST_SKIP() << "no /dev/full";
    struct Case {
        const char* name;
        std::size_t firstBytes;  // under "write failed on disk.img"
        std::string expected;
    };
    const Case cases[] = {
        {"a whole block", 4 * kMiB, "write failed on disk.img (errno 28: No space left on device)"},
        {"a short last block", 100, "write failed during salvage (errno 28: No space left on device)"},
        {"nothing", 0, "write failed during salvage (errno 28: No space left on device)"},
    };
    for (const bool flushAhead : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (flushAhead ? ", flushed ahead" : ""));
            BlockOutput output(full.get(), "write failed on disk.img", flushAhead);
            const std::string error = test::errorOf([&] {
                output.appendZeros(c.firstBytes);
                output.setWriteFailure("write failed during salvage");
                output.appendZeros(1);
                output.finishHex();
            });
            EXPECT_EQ(error, c.expected);
        }
    }
    // A caller whose message says it all gets it alone, for a whole block and for a short one.
    for (const std::size_t bytes : {4 * kMiB, std::size_t{100}}) {
        BlockOutput bare(full.get(), "failed writing", true, false);
        EXPECT_EQ(test::errorOf([&] {
                      bare.appendZeros(bytes);
                      bare.finishHex();
                  }),
                  "failed writing");
    }
    // With nothing to write nothing fails.
    BlockOutput empty(full.get(), "write failed");
    EXPECT_EQ(empty.finishHex(), sha256Hex(nullptr, 0));
}

}  // namespace
}  // namespace ovl::core
