#include "capture/encode/zstd_encoder.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/control.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::capture {
namespace {

std::string sampleText(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) s += "block " + std::to_string(i % 977) + " of a sample;";
    s.resize(size);
    return s;
}

struct Collected {
    std::string bytes;
    int calls = 0;
    CompressedSink sink() {
        return [this](const void* data, std::size_t length) {
            EXPECT_GT(length, 0u);
            bytes.append(static_cast<const char*>(data), length);
            ++calls;
        };
    }
};

using test::errorOf;

TEST(CompressionWorkers, DefaultIsHardwareThreadsMinusOneWithinOneToEight) {
    EXPECT_EQ(compressionWorkersFor(0), 1);
    EXPECT_EQ(compressionWorkersFor(1), 1);
    EXPECT_EQ(compressionWorkersFor(2), 1);
    EXPECT_EQ(compressionWorkersFor(8), 7);
    EXPECT_EQ(compressionWorkersFor(9), 8);
    EXPECT_EQ(compressionWorkersFor(16), 8);
    EXPECT_GE(defaultCompressionWorkers(), 1);
    EXPECT_LE(defaultCompressionWorkers(), 8);
}

TEST(LongMatchingWords, ExactWordsOnly) {
    EXPECT_EQ(parseLongMatchingMode("auto"), LongMatchingMode::Auto);
    EXPECT_EQ(parseLongMatchingMode("on"), LongMatchingMode::On);
    EXPECT_EQ(parseLongMatchingMode("off"), LongMatchingMode::Off);
    EXPECT_EQ(errorOf([] { parseLongMatchingMode("Off"); }),
              "invalid long-distance matching mode 'Off' (expected auto, on, or off)");
    EXPECT_EQ(errorOf([] { parseLongMatchingMode(""); }),
              "invalid long-distance matching mode '' (expected auto, on, or off)");
}

// The encoder compresses with the settings it is given and chooses none itself: a level or
// worker count of 0 is refused rather than left to the library.
TEST(ZstdEncoder, TakesItsSettingsAsGiven) {
    const ZstdEncoderSettings kept[] = {
        {19, 1, true, 0, 0},
        {3, 2, false, 0, 0},
        {12, 7, true, 0, 0},
    };
    for (const ZstdEncoderSettings& settings : kept) {
        ZstdEncoder encoder(settings);
        EXPECT_EQ(encoder.level(), settings.level);
        EXPECT_EQ(encoder.workers(), settings.workers);
        EXPECT_EQ(encoder.longDistance(), settings.long_distance);
    }
    const struct {
        ZstdEncoderSettings settings;
        std::string message;
    } refused[] = {
        {{3, -1, true, 0, 0}, "compression worker count cannot be negative"},
        {{0, 1, true, 0, 0}, "ZstdEncoder: a compression level or worker count of 0 chooses nothing"},
        {{3, 0, true, 0, 0}, "ZstdEncoder: a compression level or worker count of 0 chooses nothing"},
        {ZstdEncoderSettings{}, "ZstdEncoder: a compression level or worker count of 0 chooses nothing"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(errorOf([&] { ZstdEncoder e(r.settings); }), r.message);
    }
    EXPECT_EQ(errorOf([] { ZstdEncoder e({3, 1, true, 0, 99}); }).rfind("ZSTD_CCtx_setParameter(windowLog): ", 0), 0u);
}

// Each restart closes one complete frame with a checksum; together they decode to the input,
// for one worker and for a pool, with long matching on and off.
TEST(ZstdEncoder, RestartFrameCutsIndependentCheckedFrames) {
    const std::string input = sampleText(3 * 1024 * 1024 + 123);
    const std::size_t cuts[] = {0, 1024 * 1024, 2 * 1024 * 1024 + 7, input.size()};
    for (const int workers : {1, 3}) {
        for (const bool longDistance : {true, false}) {
            ZstdEncoder encoder({5, workers, longDistance, 0, 0});
            std::vector<std::string> frames;
            for (std::size_t f = 0; f + 1 < std::size(cuts); ++f) {
                Collected c;
                const std::size_t begin = cuts[f];
                const std::size_t end = cuts[f + 1];
                // Fed in uneven pieces, as reads arrive.
                for (std::size_t p = begin; p < end; p += 300001) {
                    encoder.compress(input.data() + p, std::min<std::size_t>(300001, end - p), c.sink());
                }
                if (f + 2 < std::size(cuts)) {
                    encoder.restartFrame(c.sink());
                } else {
                    encoder.finish(c.sink());
                }
                frames.push_back(c.bytes);
            }
            std::string joined;
            for (std::size_t f = 0; f < frames.size(); ++f) {
                const std::string& frame = frames[f];
                // Exactly one frame, ending where the sink output ends.
                EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
                // The frame header's descriptor byte carries the checksum flag (bit 2).
                ASSERT_GE(frame.size(), 6u);
                EXPECT_TRUE(static_cast<unsigned char>(frame[4]) & 0x04);
                EXPECT_EQ(test::decodeAllFrames(frame), input.substr(cuts[f], cuts[f + 1] - cuts[f]));
                joined += frame;
            }
            EXPECT_EQ(test::decodeAllFrames(joined), input);
        }
    }
}

// Starting the next frame while the last one drains must write exactly the bytes of plain
// restarts, and report each ended frame only once all of it, and nothing after it, is written.
TEST(ZstdEncoder, OverlappedFrameStartsWriteTheBytesOfPlainRestarts) {
    const auto noisy = test::sampleRawBytes(3 * 1024 * 1024 + 5, 7);
    const std::string input = sampleText(5 * 1024 * 1024) + std::string(noisy.begin(), noisy.end());
    const std::size_t span = 1024 * 1024 + 4099;
    const std::size_t piece = 512 * 1024 + 17;
    // With two workers the next frame's jobs often hold both while the ending frame's short
    // last job waits for one.
    for (const int workers : {1, 2, 3}) {
        auto run = [&](bool overlapped, std::vector<std::size_t>& ends) {
            // A small job size gives every frame several jobs, so frames really overlap.
            ZstdEncoder encoder({3, workers, true, 512 * 1024, 0});
            Collected c;
            std::size_t frameFed = 0;
            for (std::size_t p = 0; p < input.size();) {
                const std::size_t n = std::min({piece, input.size() - p, span - frameFed});
                encoder.compress(input.data() + p, n, c.sink());
                p += n;
                frameFed += n;
                if (frameFed == span && p < input.size()) {
                    frameFed = 0;
                    if (overlapped) {
                        encoder.startNextFrame(c.sink(), [&] { ends.push_back(c.bytes.size()); });
                    } else {
                        encoder.restartFrame(c.sink());
                        ends.push_back(c.bytes.size());
                    }
                }
            }
            encoder.finish(c.sink());
            return c.bytes;
        };
        std::vector<std::size_t> plainEnds;
        std::vector<std::size_t> overlappedEnds;
        const std::string plain = run(false, plainEnds);
        const std::string overlapped = run(true, overlappedEnds);
        ASSERT_EQ(plainEnds.size(), input.size() / span);
        EXPECT_EQ(overlappedEnds, plainEnds) << workers << " workers";
        EXPECT_TRUE(overlapped == plain) << workers << " workers";
        EXPECT_EQ(test::decodeAllFrames(overlapped), input);
        // Each reported end is where a whole frame stops.
        std::size_t start = 0;
        for (const std::size_t end : overlappedEnds) {
            EXPECT_EQ(ZSTD_findFrameCompressedSize(overlapped.data() + start, end - start), end - start);
            start = end;
        }
    }
}

// An encoder that honours cancels hands the library one block at a time without workers, and
// from the binary-tree levels on calls it from a thread of its own: the bytes stay those of an
// encoder that never looks for a cancel.
TEST(ZstdEncoder, HonouringCancelsWritesTheSameBytes) {
    const auto noisy = test::sampleRawBytes(1024 * 1024, 11);
    const std::string input = sampleText(2 * 1024 * 1024) + std::string(noisy.begin(), noisy.end());
    const std::size_t span = 1024 * 1024 + 4099;
    struct Case {
        int level;
        int workers;
    };
    for (const Case& k : {Case{3, 1}, Case{13, 1}, Case{3, 2}, Case{13, 2}}) {
        auto run = [&](bool cancellable) {
            ZstdEncoder encoder({k.level, k.workers, true, 512 * 1024, 0});
            if (cancellable) encoder.setCancelStep("imaging");
            Collected c;
            for (std::size_t p = 0; p < input.size(); p += span) {
                const std::size_t n = std::min(span, input.size() - p);
                encoder.compress(input.data() + p, n, c.sink());
                if (p + n < input.size()) encoder.startNextFrame(c.sink(), nullptr);
            }
            encoder.finish(c.sink());
            return c.bytes;
        };
        const std::string plain = run(false);
        EXPECT_TRUE(run(true) == plain) << "level " << k.level << ", " << k.workers << " workers";
        EXPECT_EQ(test::decodeAllFrames(plain), input);
    }
}

// A frame ended without waiting is owed to the sink until settle, restartFrame or finish.
TEST(ZstdEncoder, SettleDeliversAFrameEndedWithoutWaiting) {
    const std::string input = sampleText(3 * 1024 * 1024);
    ZstdEncoder encoder({3, 2, false, 512 * 1024, 0});
    Collected c;
    bool ended = false;
    encoder.compress(input.data(), input.size(), c.sink());
    encoder.startNextFrame(c.sink(), [&] { ended = true; });
    encoder.settle(c.sink());
    EXPECT_TRUE(ended);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(c.bytes.data(), c.bytes.size()), c.bytes.size());
    EXPECT_EQ(test::decodeAllFrames(c.bytes), input);
    encoder.settle(c.sink());  // nothing left to deliver
    encoder.finish(c.sink());
    EXPECT_EQ(test::decodeAllFrames(c.bytes), input);  // the last frame holds nothing
}

TEST(ZstdEncoder, FinishedEncoderRefusesWorkAndFinishesOnce) {
    ZstdEncoder encoder({1, 1, false, 0, 0});
    Collected c;
    encoder.compress("abc", 3, c.sink());
    encoder.compress("", 0, c.sink());  // nothing to do
    encoder.finish(c.sink());
    const int callsAfterFinish = c.calls;
    EXPECT_EQ(test::decodeAllFrames(c.bytes), "abc");
    encoder.finish(c.sink());
    EXPECT_EQ(c.calls, callsAfterFinish);
    EXPECT_EQ(errorOf([&] { encoder.compress("x", 0, c.sink()); }), "ZstdEncoder::compress called after finish");
    EXPECT_EQ(errorOf([&] { encoder.restartFrame(c.sink()); }), "ZstdEncoder::restartFrame called after finish");
    EXPECT_EQ(errorOf([&] { encoder.startNextFrame(c.sink(), [] {}); }),
              "ZstdEncoder::startNextFrame called after finish");
}

TEST(ZstdEncoder, SinkErrorsLeaveTheCallUnchanged) {
    // With workers, the error leaves jobs running; the encoder must outlive them when it goes.
    const std::string input = sampleText(8 << 20);
    for (const int workers : {1, 3}) {
        ZstdEncoder encoder({1, workers, false, 512 * 1024, 0});
        const CompressedSink failing = [](const void*, std::size_t) { throw ToolError("disk full"); };
        EXPECT_EQ(errorOf([&] {
                      encoder.compress(input.data(), input.size(), failing);
                      encoder.finish(failing);
                  }),
                  "disk full");
    }
}

// A cancel latches for the rest of the process, so this runs in a forked child. At the highest
// level a job takes seconds: the cancel must end the encoder without waiting for the frame in
// flight, and nothing of that frame may be finished.
TEST(ZstdEncoderDeathTest, ACancelEndsTheEncoderWithoutFinishingTheFrameInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir control;
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            const std::string input = sampleText(4 << 20);
            auto encoder = std::make_unique<ZstdEncoder>(ZstdEncoderSettings{22, 2, false, 512 * 1024, 0});
            encoder->setCancelStep("imaging");
            Collected c;
            encoder->compress(input.data(), input.size() / 2, c.sink());  // jobs on both workers
            std::ofstream(control.path() / "cancel") << "";
            const bool latched = core::isCancelRequested();
            const auto cancelOf = [](const std::function<void()>& action) -> std::string {
                try {
                    action();
                } catch (const CancelledError& e) {
                    return e.what();
                }
                return "";
            };
            const std::string more =
                cancelOf([&] { encoder->compress(input.data() + input.size() / 2, input.size() / 2, c.sink()); });
            const std::string end = cancelOf([&] { encoder->finish(c.sink()); });
            const std::size_t delivered = c.bytes.size();
            encoder.reset();
            const bool frameEnded = !ZSTD_isError(ZSTD_findFrameCompressedSize(c.bytes.data(), c.bytes.size()));
            std::fprintf(stderr, "%s|%s|%s|%s|%s\n", latched ? "latched" : "not latched", more.c_str(), end.c_str(),
                         delivered == c.bytes.size() ? "nothing later" : "more later",
                         frameEnded ? "frame ended" : "frame open");
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^latched\\|cancelled by user during imaging\\|cancelled by user during imaging\\|nothing later\\|frame "
        "open\n$");
}

}  // namespace
}  // namespace ovl::capture
