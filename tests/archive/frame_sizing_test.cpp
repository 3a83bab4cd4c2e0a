/*
 * Checks two ways of finding a zstd frame's length, a walk over its headers and a scan through
 * growing windows, against each other and against libzstd. Frames are built in memory and read
 * through a callback taking an offset and a length. One test sends whole, extended, truncated and
 * damaged frames through a shared agreement check, so broken input passes as long as all three
 * give the same verdict. The other records the reads asked for, to pin down what each way costs.
 */
#include "archive/frame_sizing.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "test_support/zstd_chunks.h"

namespace ovl::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The lambda holds a reference, so the buffer must outlive the source. A read past the end throws,
// which fails the test: with 11 bytes, offset 8 and length 4 reach 12.
ChunkByteSource memorySource(const Bytes& bytes) {
    return [&bytes](std::uint64_t offset, std::size_t length) -> const std::uint8_t* {
        if (offset + length > bytes.size()) throw std::out_of_range("read beyond the buffer");
        return bytes.data() + offset;
    };
}

// ZSTD_compressBound gives room for the worst case, so one ZSTD_compress2 call can finish the
// frame. Empty input still yields a frame.
Bytes frameWith(const Bytes& raw, bool checksum, bool contentSize, int level = 3) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
    Bytes out(ZSTD_compressBound(raw.size()));
    const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(cctx);
    out.resize(n);
    return out;
}

// Both ways of sizing agree with each other and with libzstd's own answer over the whole buffer.
void expectSameAnswer(const Bytes& bytes, const std::string& what) {
    const auto source = memorySource(bytes);
    const std::uint64_t limit = bytes.size();
    const auto byHeaders = sizeFrameByHeaders(source, 0, limit);
    const auto byWindows = sizeFrameByWindows(source, 0, limit);
    // ASSERT leaves this helper at once, so byWindows is not dereferenced below when only one of
    // the two found a size.
    ASSERT_EQ(byHeaders.has_value(), byWindows.has_value()) << what;
    const std::size_t direct = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
    EXPECT_EQ(byHeaders.has_value(), !ZSTD_isError(direct)) << what;
    if (byHeaders) {
        EXPECT_EQ(byHeaders->size, byWindows->size) << what;
        EXPECT_EQ(byHeaders->skippable, byWindows->skippable) << what;
        EXPECT_EQ(byHeaders->size, direct) << what;
    }
}

TEST(FrameSizing, HeaderWalkMatchesLibzstdOnFramesOfEveryShape) {
    std::vector<std::pair<std::string, Bytes>> frames;
    const Bytes text = test::sampleRawBytes(400000, 3);
    const Bytes zeros(300000, 0);
    Bytes noise(200000);
    std::mt19937 random(11);
    // Random bytes do not compress, so zstd stores them as raw blocks, while the zeros give RLE
    // blocks. An RLE block's size field counts its output although its body is one byte, so a walk
    // skipping by that field would overshoot.
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    for (const bool checksum : {false, true}) {
        for (const bool contentSize : {false, true}) {
            const std::string tag = std::string(checksum ? "+checksum" : "") + (contentSize ? "+size" : "");
            frames.emplace_back("text" + tag, frameWith(text, checksum, contentSize));
            frames.emplace_back("rle" + tag, frameWith(zeros, checksum, contentSize));
            frames.emplace_back("raw blocks" + tag, frameWith(noise, checksum, contentSize));
            // With the content size stored, 3, 300 and 70000 bytes need size fields of 1, 2 and 4
            // bytes, which moves the first block header.
            frames.emplace_back("tiny" + tag, frameWith(Bytes{1, 2, 3}, checksum, contentSize));
            frames.emplace_back("empty" + tag, frameWith(Bytes{}, checksum, contentSize));
            frames.emplace_back("300 bytes" + tag, frameWith(Bytes(300, 7), checksum, contentSize));
            frames.emplace_back("70000 bytes" + tag,
                                frameWith(Bytes(text.begin(), text.begin() + 70000), checksum, contentSize, 19));
        }
    }
    Bytes skippable{0x53, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 9, 9, 9};
    frames.emplace_back("skippable", skippable);
    frames.emplace_back("seek table", writeSeekTable(std::vector<SeekTableEntry>{{1, 2}}));

    for (const auto& [name, frame] : frames) {
        expectSameAnswer(frame, name);
        Bytes longer = frame;
        longer.insert(longer.end(), {0x28, 0xB5, 0x2F, 0xFD, 0});
        expectSameAnswer(longer, name + " followed by more");
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                std::size_t{7}, frame.size() / 2, frame.size() - 1}) {
            if (cut >= frame.size()) continue;
            expectSameAnswer(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)),
                             name + " cut at " + std::to_string(cut));
        }
    }

    // Damaged frames: random bytes changed in the header and first block headers.
    std::mt19937 damage(2024);
    for (const auto& [name, frame] : frames) {
        for (int round = 0; round < 300; ++round) {
            Bytes damaged = frame;
            const std::size_t reach = std::min<std::size_t>(damaged.size(), 24);
            const int changes = 1 + static_cast<int>(damage() % 3);
            for (int i = 0; i < changes; ++i) {
                // A round may hit one position twice or write the value already there. That does
                // no harm, as only agreement is checked, not failure.
                damaged[damage() % reach] = static_cast<std::uint8_t>(damage());
            }
            expectSameAnswer(damaged, name + " damaged round " + std::to_string(round));
        }
    }
}

TEST(FrameSizing, WindowsGrowFourfoldUpToTheLimit) {
    Bytes big(5 << 20);
    std::mt19937 random(5);
    for (auto& b : big) b = static_cast<std::uint8_t>(random());
    const Bytes frame = frameWith(big, true, false);
    // The third window is needed only when the frame does not fit in 4 MiB, hence the random
    // input, which does not shrink.
    ASSERT_GT(frame.size(), 4u << 20);
    std::vector<std::size_t> asked;
    const ChunkByteSource source = [&](std::uint64_t offset, std::size_t length) -> const std::uint8_t* {
        EXPECT_EQ(offset, 0u);
        asked.push_back(length);
        return frame.data();
    };
    const auto sized = sizeFrameByWindows(source, 0, frame.size());
    ASSERT_TRUE(sized.has_value());
    EXPECT_EQ(sized->size, frame.size());
    // 1 MiB, then 4 MiB, then 16 MiB cut down to the frame's own size.
    EXPECT_EQ(asked, (std::vector<std::size_t>{1 << 20, 4 << 20, frame.size()}));

    // The header walk reads a few bytes per block instead.
    std::size_t bytesRead = 0;
    const ChunkByteSource counting = [&](std::uint64_t offset, std::size_t length) -> const std::uint8_t* {
        bytesRead += length;
        return frame.data() + offset;
    };
    const auto walked = sizeFrameByHeaders(counting, 0, frame.size());
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(walked->size, frame.size());
    // 5 MiB in blocks of up to 128 KiB makes about 40 block headers of 3 bytes, some 120 bytes
    // plus the frame header and checksum.
    EXPECT_LT(bytesRead, 1000u);
}

}  // namespace
}  // namespace ovl::archive
