/*
 * Tests the block reads that go through a request and a response file, and the planning of
 * allocated ranges built on an image. The broker tests wire an image to a Responder, which parses
 * each request line and writes the answer file before the call returns, so a read finds its answer
 * without a second process. The recorded request lines then show which blocks were fetched and
 * which came from the cache. The worker tests need no broker: they plan over zero-filled images in
 * memory.
 */
#include "files/allocation_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/byte_order.h"
#include "image/allocation_protocol.h"
#include "image/broker_image.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"

namespace ovl::files {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// Answers each request in-process, the way the capture would: the header, then the bytes. A
// test may change what the answer says.
struct Responder {
    fs::path base;
    std::vector<std::string> requests;
    std::uint64_t lengthField = 0;  // 0: the requested length
    std::uint64_t errorField = 0;
    std::string extra;  // appended after the data

    // The returned function captures this Responder by pointer, so the Responder must outlive the
    // image and stay where it is. The tests declare it before the image for that reason.
    image::BrokerImage::RequestWriter writer() {
        return [this](std::string_view line) {
            requests.emplace_back(line);
            const std::vector<std::string_view> words = image::splitWords(line);
            const std::uint64_t seq = image::parseWorkerNumber(words[1]);
            const std::uint64_t offset = image::parseWorkerNumber(words[2]);
            const std::uint64_t length = image::parseWorkerNumber(words[3]);
            // The header starts zeroed and holds three little-endian 64-bit fields: sequence
            // number, length and error, at bytes 0, 8 and 16.
            std::string answer(image::kAllocationResponseHeaderBytes, '\0');
            auto* header = reinterpret_cast<std::uint8_t*>(answer.data());
            core::storeLe64(header, seq);
            core::storeLe64(header + 8, lengthField ? lengthField : length);
            // This is the last use of the header pointer: appending data below may move the
            // string's buffer and leave the pointer dangling.
            core::storeLe64(header + 16, errorField);
            if (errorField == 0) {
                // Each data byte is its 512-byte sector number cut to eight bits, so a read shows
                // which part of the image it came from.
                for (std::uint64_t i = 0; i < length; ++i) answer += static_cast<char>((offset + i) / 512);
                answer += extra;
            }
            // The temporary stream is closed at the end of this statement, so the answer is
            // complete on disk before the writer returns.
            std::ofstream(image::allocationResponsePath(base, seq), std::ios::binary) << answer;
        };
    }
};

TEST(BrokerImage, ReadsThroughRequestedBlocksAndCachesThem) {
    test::TempDir dir;
    Responder responder;
    responder.base = dir.path() / "allocation-response.bin";
    // Not a multiple of 64 KiB: the last block is shorter.
    image::BrokerImage image(2 * 65536 + 1024, responder.base, responder.writer());
    // The read runs from 65024 to 67071 and so needs two blocks. Its first byte lies in sector
    // 65024 / 512 = 127, its last in 67071 / 512 = 130.
    const std::vector<std::uint8_t> bytes = image.readBytes(65536 - 512, 2048, false);
    EXPECT_EQ(bytes.front(), static_cast<std::uint8_t>(127));
    EXPECT_EQ(bytes.back(), static_cast<std::uint8_t>(130));
    image.readBytes(2 * 65536, 1024, false);
    // Block 0 is already cached, so this adds no fourth request.
    image.readBytes(100, 10, false);
    EXPECT_EQ(responder.requests,
              (std::vector<std::string>{"R 1 0 65536\n", "R 2 65536 65536\n", "R 3 131072 1024\n"}));
}

TEST(BrokerImage, RefusesAnswersThatDoNotFitTheRequest) {
    const struct {
        const char* name;
        std::uint64_t lengthField;
        std::uint64_t errorField;
        std::string extra;
        const char* message;
    } cases[] = {
        {"error answer", 0, 1, "", "allocation metadata could not be read"},
        {"full block for the short last one", 65536, 0, "", "invalid allocation broker response"},
        {"trailing byte", 0, 0, "x", "invalid allocation response length"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::TempDir dir;
        Responder responder;
        responder.base = dir.path() / "allocation-response.bin";
        responder.lengthField = k.lengthField;
        responder.errorField = k.errorField;
        responder.extra = k.extra;
        // The whole image is 1024 bytes, so its only block is short and an answer claiming 65536
        // bytes does not fit.
        image::BrokerImage image(1024, responder.base, responder.writer());
        EXPECT_EQ(errorOf([&] { image.readBytes(0, 512, false); }), k.message);
    }
}

TEST(BrokerImage, DropsTheLowestBlockWhenTheCacheIsFull) {
    test::TempDir dir;
    Responder responder;
    responder.base = dir.path() / "allocation-response.bin";
    image::BrokerImage image((image::kBrokerImageCacheBlocks + 1) * 65536, responder.base, responder.writer());
    // This fetches one block more than the cache holds, so the last fetch pushes out block 0.
    for (std::uint64_t block = 0; block <= image::kBrokerImageCacheBlocks; ++block) image.fetchBlock(block * 65536);
    image.fetchBlock(65536);  // still cached
    EXPECT_EQ(image.requestCount(), image::kBrokerImageCacheBlocks + 1);
    image.fetchBlock(0);
    EXPECT_EQ(responder.requests.back(), "R " + std::to_string(image::kBrokerImageCacheBlocks + 2) + " 0 65536\n");
}

TEST(AllocationWorker, RangesAreWidenedToWholeSectorsWithinTheImage) {
    const struct {
        sources::BadRegion in;
        sources::BadRegion out;
    } cases[] = {
        {{1000, 10}, {512, 512}}, {{512, 512}, {512, 512}},
        {{0, 1}, {0, 512}},       {{1536, 100}, {1536, 464}},  // the image ends inside its last sector
        {{511, 2}, {0, 1024}},
    };
    for (const auto& k : cases) {
        // The start rounds down and the end rounds up, then stops at the image end of 2000: 1536
        // to 1636 would widen to 2048 and is cut to 464 bytes.
        EXPECT_EQ(widenToWholeSectors(k.in, 512, 2000), k.out) << k.in.offset << "+" << k.in.length;
    }
}

TEST(AllocationWorker, NotesAreSingleLinesOfAtMost400Bytes) {
    // CR and LF each become one space, hence the two spaces.
    EXPECT_EQ(image::noteSafe("Volume 1 (FAT32): bad\r\nchain"), "Volume 1 (FAT32): bad  chain");
    EXPECT_EQ(image::noteSafe(std::string(500, 'x')), std::string(400, 'x'));
}

TEST(AllocationWorker, SourcesThatCannotBePlannedBecomeNotes) {
    // Zeros: the whole image is one volume that no reader knows.
    test::MemoryImageSource blank(std::string(1 << 20, '\0'));
    const image::AllocationPlan unknown = computeAllocationMap(blank, 512);
    EXPECT_TRUE(unknown.ranges.empty());
    EXPECT_EQ(unknown.total, 0u);
    ASSERT_EQ(unknown.notes.size(), 1u);
    EXPECT_EQ(unknown.notes[0].rfind("Volume 1 (unsupported filesystem): ", 0), 0u) << unknown.notes[0];

    // A sector size the partition maps do not support fails discovery itself.
    const image::AllocationPlan noMap = computeAllocationMap(blank, 1024);
    EXPECT_EQ(noMap.notes, std::vector<std::string>{"Partition map: unsupported partition sector size"});
    EXPECT_TRUE(noMap.ranges.empty());

    for (const std::uint32_t sector : {0u, 768u, 131072u}) {
        EXPECT_EQ(errorOf([&] { computeAllocationMap(blank, sector); }),
                  "allocation priority requires whole supported sectors");
    }
    // A 1024-byte sector only made a note above; here it throws, because the image leaves 512
    // bytes over.
    test::MemoryImageSource odd(std::string((1 << 20) + 512, '\0'));
    EXPECT_EQ(errorOf([&] { computeAllocationMap(odd, 1024); }),
              "allocation priority requires whole supported sectors");
}

}  // namespace
}  // namespace ovl::files
