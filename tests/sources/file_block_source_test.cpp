#include "sources/file_block_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/tool_error.h"
#include "test_support/error_text.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

struct Image {
    test::TempDir dir;
    std::filesystem::path path = dir.path() / "disk.img";
    std::string bytes;
    explicit Image(std::size_t size) : bytes(test::patternBytes(size)) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

std::string text(const std::vector<char>& buffer, std::size_t n) { return std::string(buffer.data(), n); }

TEST(FileBlockSource, ReadsWholeSectorsThenTheTailThenNothing) {
    Image image(1000);
    FileBlockSource source(image.path, 512, 1000);
    std::vector<char> buffer(512);
    EXPECT_EQ(source.read(buffer.data(), 512), 512u);
    EXPECT_EQ(text(buffer, 512), image.bytes.substr(0, 512));
    EXPECT_EQ(source.read(buffer.data(), 512), 488u);
    EXPECT_EQ(text(buffer, 488), image.bytes.substr(512));
    EXPECT_EQ(source.position(), 1000u);
    EXPECT_EQ(source.read(buffer.data(), 512), 0u);
    EXPECT_EQ(source.position(), 1000u);
    EXPECT_TRUE(source.badRegions().empty());
    EXPECT_EQ(source.zeroFilledBytes(), 0u);

    source.seekTo(0);
    std::vector<char> big(4096);
    EXPECT_EQ(source.read(big.data(), 4096), 1000u);  // a final read may be any length
}

TEST(FileBlockSource, ReadAtLeavesThePositionAlone) {
    Image image(4096);
    FileBlockSource source(image.path, 512, 4096);
    std::vector<char> buffer(8192);
    const auto r = source.readAt(1024, buffer.data(), 8192, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytesRead, 3072u);
    EXPECT_EQ(text(buffer, 3072), image.bytes.substr(1024));
    EXPECT_EQ(source.position(), 0u);
    EXPECT_FALSE(r.timedOut || r.deviceGone);
}

TEST(FileBlockSource, RefusesInterfaceViolations) {
    Image image(1000);
    FileBlockSource source(image.path, 512, 1000);
    std::vector<char> buffer(512);
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { source.read(buffer.data(), 100); }, "FileBlockSource::read: non-final read must be sector-aligned"},
        {[&] { source.readAt(1000, buffer.data(), 0, 0); }, "FileBlockSource::readAt: offset past end of image"},
        {[&] { source.readAt(100, buffer.data(), 512, 0); }, "FileBlockSource::readAt: offset is not sector-aligned"},
        // The checks run in opposite orders: an unaligned offset beyond the end.
        {[&] { source.readAt(1001, buffer.data(), 512, 0); }, "FileBlockSource::readAt: offset past end of image"},
        {[&] { source.seekTo(1001); }, "FileBlockSource::seekTo: offset is not sector-aligned"},
        {[&] { source.seekTo(1024); }, "FileBlockSource::seekTo: offset past end of image"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::errorOf(c.call), c.message);
    EXPECT_EQ(source.position(), 0u);

    // The end of a whole-sector image is a valid position.
    Image aligned(1024);
    FileBlockSource whole(aligned.path, 512, 1024);
    whole.seekTo(1024);
    EXPECT_EQ(whole.read(buffer.data(), 512), 0u);
}

TEST(FileBlockSource, AFileShorterThanRecordedStopsAsAVanishedSource) {
    Image image(1024);
    FileBlockSource source(image.path, 512, 2048);
    std::vector<char> buffer(1024);
    EXPECT_EQ(source.read(buffer.data(), 512), 512u);
    try {
        source.read(buffer.data(), 1024);
        FAIL();
    } catch (const DeviceDisconnectedError& e) {
        EXPECT_STREQ(e.what(),
                     "the image file could not be read at offset 512: it ended early or the read failed. The "
                     "capture is checkpointed; restore the file and resume.");
    }
    EXPECT_EQ(source.position(), 512u);
    EXPECT_TRUE(source.badRegions().empty());

    const auto r = source.readAt(1024, buffer.data(), 512, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.deviceGone);
    EXPECT_EQ(r.bytesRead, 0u);
    // The failed read leaves nothing behind: reads that can succeed still do.
    EXPECT_TRUE(source.readAt(0, buffer.data(), 512, 0).ok);
}

void expectStoppedAt(FileBlockSource& source, std::vector<char>& buffer, std::uint64_t offset) {
    try {
        source.read(buffer.data(), buffer.size());
        ADD_FAILURE() << "the read went on";
    } catch (const DeviceDisconnectedError& e) {
        EXPECT_EQ(std::string(e.what()), "the image file could not be read at offset " + std::to_string(offset) +
                                             ": it ended early or the read failed. The capture is checkpointed; "
                                             "restore the file and resume.");
    }
    EXPECT_EQ(source.position(), offset);
    EXPECT_TRUE(source.badRegions().empty());
    EXPECT_EQ(source.zeroFilledBytes(), 0u);
}

// A media error under the image (EIO, as a failing disk gives) stops the sequential read at a
// checkpoint, nothing zero-filled, so that the image can be restored and the capture resumed; a
// positional read reports it as a bad block, not a vanished file, for the rescue passes.
// Reading the unmapped first page of this process's own memory file gives a real EIO.
TEST(FileBlockSource, AMediaErrorStopsTheSequentialReadAndIsABadBlockToAPositionalOne) {
    FileBlockSource source("/proc/self/mem", 512, 8192);
    std::vector<char> buffer(1024, 'x');
    const auto r = source.readAt(0, buffer.data(), 1024, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.deviceGone);
    EXPECT_EQ(r.errorCode, static_cast<std::uint32_t>(EIO));

    expectStoppedAt(source, buffer, 0);
}

// A block whose first half reads and whose second half fails is not delivered in part: the read
// stops at the block, which a resume reads again whole. The block here straddles the end of a
// readable mapping of this process (its own memory file).
TEST(FileBlockSource, ABlockThatFailsPartWayStopsAtItsStart) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<bool> readable;
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || space + 1 >= line.size()) continue;
        ranges.emplace_back(std::stoull(line.substr(0, dash), nullptr, 16),
                            std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16));
        // A file-backed readable mapping (not [vvar] and the like) reads back through the file.
        readable.push_back(line[space + 1] == 'r' && line.find(" /") != std::string::npos);
    }
    std::uint64_t edge = 0;
    for (std::size_t i = 0; i < ranges.size() && edge == 0; ++i) {
        const auto [start, end] = ranges[i];
        bool followed = false;
        for (const auto& other : ranges) followed = followed || other.first == end;
        if (readable[i] && !followed && end - start >= 1024 && end < (std::uint64_t{1} << 62)) edge = end;
    }
    if (edge == 0) GTEST_SKIP() << "no readable mapping followed by a gap";

    FileBlockSource source("/proc/self/mem", 512, edge + 4096);
    std::vector<char> head(1024);
    ASSERT_TRUE(source.readAt(edge - 1024, head.data(), 1024, 0).ok);
    std::vector<char> buffer(2048, 'x');
    EXPECT_FALSE(source.readAt(edge - 1024, buffer.data(), 2048, 0).ok);

    source.seekTo(edge - 1024);
    expectStoppedAt(source, buffer, edge - 1024);
}

TEST(FileBlockSource, ABlockWhoseSeekFailsIsZeroFilledAndRecorded) {
    // Offsets beyond what the stream can seek to fail the seek itself.
    Image image(512);
    const std::uint64_t size = std::uint64_t{1} << 63;
    FileBlockSource source(image.path, 512, size + 4096);
    source.seekTo(size);
    std::vector<char> buffer(512, 'x');
    EXPECT_EQ(source.read(buffer.data(), 512), 512u);
    EXPECT_EQ(buffer, std::vector<char>(512, '\0'));
    EXPECT_EQ(source.read(buffer.data(), 512), 512u);
    ASSERT_EQ(source.badRegions().size(), 1u);
    EXPECT_EQ(source.badRegions()[0].offset, size);
    EXPECT_EQ(source.badRegions()[0].length, 1024u);
    EXPECT_EQ(source.zeroFilledBytes(), 1024u);
    EXPECT_EQ(source.position(), size + 1024);

    const auto r = source.readAt(size, buffer.data(), 512, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.deviceGone);
    EXPECT_NE(r.errorCode, 0u);
}

// A missing file is named; so is a pipe put under the image's name after it was chosen, which
// must be refused at once rather than wait for a writer that never comes.
TEST(FileBlockSource, OpenFailureNamesThePath) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.img").c_str(), 0644), 0);
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"missing.img", "cannot open image file: "},
        {"pipe.img", "image file is not a regular file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            FileBlockSource source(dir.path() / c.name, 512, 512);
            ADD_FAILURE();
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), c.message + (dir.path() / c.name).string());
        }
    }
}

}  // namespace
}  // namespace ovl::sources
