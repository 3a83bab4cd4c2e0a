/*
 * Tests a disk put together from a base source and overlays that replace ranges of it.
 * Construction checks the mappings, splitRange cuts a request into pieces per source, and read and
 * readAt serve those pieces. The two differ on failure: read retries by sector, fills with zeros
 * and records bad regions, while readAt reports the error and leaves the caller's buffer as it
 * was. The Disk fixture gives most tests one layout, with a flat copy to compare against and
 * sources whose sectors can be made to fail or vanish.
 */
#include "sources/composite_block_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/tool_error.h"
#include "core/control.h"
#include "test_support/error_text.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

using test::MemoryBlockSource;

// Sector size in bytes, so 8 * S reads as the start of sector 8.
constexpr std::uint64_t S = 512;

// Different seeds give sources different contents, so bytes taken from the wrong one show up in a
// comparison.
std::shared_ptr<MemoryBlockSource> volume(std::size_t sectors, unsigned seed, std::uint32_t sectorSize = 512) {
    return std::make_shared<MemoryBlockSource>(test::patternBytes(sectors * sectorSize, seed), sectorSize);
}

// A 64-sector disk with two overlays: sectors [8, 16) from volume A at its sector 2, and
// [16, 24) from volume B at its sector 0 (touching), so [0,8), [24,64) come from the base.
struct Disk {
    std::string baseBytes = test::patternBytes(64 * S, 1);
    // The volumes are shared with the composite, so a test can set faults on them before or after
    // build().
    std::shared_ptr<MemoryBlockSource> a = volume(12, 2);
    std::shared_ptr<MemoryBlockSource> b = volume(8, 3);
    // Not owned: the composite holds the base. The pointer is null until build(), follows the
    // latest build, and must not be used once that composite is gone.
    MemoryBlockSource* base = nullptr;

    std::unique_ptr<CompositeBlockSource> build(bool reversed = false) {
        auto owned = std::make_unique<MemoryBlockSource>(baseBytes);
        base = owned.get();
        // Each mapping gives disk offset, length, source and offset within the source.
        std::vector<CompositeMapping> mappings = {{8 * S, 8 * S, a, 2 * S}, {16 * S, 8 * S, b, 0}};
        if (reversed) std::swap(mappings[0], mappings[1]);
        return std::make_unique<CompositeBlockSource>(std::move(owned), std::move(mappings), 60000, 10000);
    }

    // What the composite must present: the base with the overlays copied over it.
    std::string flat() const {
        std::string bytes = baseBytes;
        std::string va(12 * S, '\0'), vb(8 * S, '\0');
        // The volumes are read through readAt with its result unchecked, so flat() has to be
        // called before faults are set on them.
        a->readAt(0, va.data(), va.size(), 0);
        b->readAt(0, vb.data(), vb.size(), 0);
        bytes.replace(8 * S, 8 * S, va.substr(2 * S, 8 * S));
        bytes.replace(16 * S, 8 * S, vb);
        return bytes;
    }
};

TEST(CompositeBlockSource, RefusesInvalidMappingsWithTheFirstFault) {
    auto base = [] { return std::make_unique<MemoryBlockSource>(std::string(64 * S, '\0')); };
    const auto v = volume(16, 2);
    const auto v4k = volume(16, 2, 4096);
    // The numbers sit just past each limit: sector 60 plus 5 is 65 on a disk of 64, and sector 13
    // plus 4 is 17 in a source of 16. The offset 0xFFFFFFFFFFFFFE00 plus 1024 wraps round to 512,
    // so a check that simply adds the two would let it through. A source offset of 17 sectors is
    // already past the end, where a subtraction would wrap instead.
    struct Case {
        std::vector<CompositeMapping> mappings;
        const char* message;
    } cases[] = {
        {{{0, S, nullptr, 0}}, "composite mapping has no source"},
        {{{0, 0, v, 0}}, "composite mapping is empty"},
        {{{1000, S, v, 0}}, "composite mapping is not sector-aligned"},
        {{{0, 1000, v, 0}}, "composite mapping is not sector-aligned"},
        {{{0, S, v, 100}}, "composite mapping is not sector-aligned"},
        {{{0, 4 * S, v, 0}, {3 * S, S, v, 0}}, "composite mappings overlap"},
        {{{4 * S, S, v, 0}, {4 * S, S, v, 0}}, "composite mappings overlap"},
        {{{60 * S, 5 * S, v, 0}}, "composite mapping extends past the disk"},
        {{{0xFFFFFFFFFFFFFE00ull, 1024, v, 0}}, "composite mapping extends past the disk"},
        {{{0, 4 * S, v, 13 * S}}, "composite mapping extends past its source"},
        {{{0, S, v, 17 * S}}, "composite mapping extends past its source"},
        {{{0, 4096, v4k, 0}}, "composite mapping source has a different sector size"},
    };
    for (const auto& c : cases) {
        try {
            CompositeBlockSource source(base(), c.mappings, 60000, 10000);
            ADD_FAILURE() << c.message;
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The base is required even when there are no mappings to check.
    try {
        CompositeBlockSource source(nullptr, {}, 60000, 10000);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "composite source needs a base source");
    }
    // Edges that are fine: touching mappings, a mapping that reaches the end of the disk and
    // the end of its source.
    CompositeBlockSource ok(base(), {{56 * S, 8 * S, v, 8 * S}, {48 * S, 8 * S, v, 0}}, 60000, 10000);
    EXPECT_EQ(ok.size(), 64 * S);
}

TEST(CompositeBlockSource, SplitsRequestsIntoPiecesInDiskOrder) {
    Disk d;
    // The mappings go in with the later one first, so the right order of pieces shows that the
    // composite does not rely on the order it was given.
    auto composite = d.build(/*reversed=*/true);
    struct Piece {
        const BlockSource* source;
        std::uint64_t offset;
        std::uint64_t length;
    };
    // A piece's source offset is the distance into the overlay plus where the overlay starts in
    // its source. Disk sector 9 is 1 into the overlay at 8, which starts at A's sector 2, giving
    // A's sector 3. The request for sectors 12 to 19 crosses from A to B at 16: four sectors from
    // A's sector 6, then four from B's sector 0. Touching overlays stay separate pieces.
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::vector<Piece> pieces;
    } cases[] = {
        {0, 4 * S, {{d.base, 0, 4 * S}}},
        {9 * S, 2 * S, {{d.a.get(), 3 * S, 2 * S}}},
        {4 * S,
         28 * S,
         {{d.base, 4 * S, 4 * S}, {d.a.get(), 2 * S, 8 * S}, {d.b.get(), 0, 8 * S}, {d.base, 24 * S, 8 * S}}},
        {12 * S, 8 * S, {{d.a.get(), 6 * S, 4 * S}, {d.b.get(), 0, 4 * S}}},
        {30 * S, 34 * S, {{d.base, 30 * S, 34 * S}}},
    };
    for (const auto& c : cases) {
        const auto pieces = composite->splitRange(c.offset, c.length);
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.offset;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].source, c.pieces[i].source) << c.offset << " piece " << i;
            EXPECT_EQ(pieces[i].sourceOffset, c.pieces[i].offset) << c.offset << " piece " << i;
            EXPECT_EQ(pieces[i].length, c.pieces[i].length) << c.offset << " piece " << i;
        }
    }
}

TEST(CompositeBlockSource, ReadsEqualTheFlatDiskWhateverTheBlockSize) {
    Disk d;
    const std::string flat = d.flat();
    // Blocks of 3 and 13 sectors do not divide 64, so they straddle overlay edges and end in a
    // short read: 4 blocks of 13 leave 12 sectors.
    for (std::uint64_t block : {S, 3 * S, 8 * S, 13 * S, 64 * S}) {
        // A new composite is needed for each size, because read() moves the position and the last
        // one stands at the end.
        auto composite = d.build();
        std::string out;
        std::vector<char> buffer(block);
        while (const auto n = composite->read(buffer.data(), block)) out.append(buffer.data(), n);
        EXPECT_EQ(out, flat) << block;
        EXPECT_EQ(composite->zeroFilledBytes(), 0u);
    }
    auto composite = d.build();
    for (std::uint64_t offset = 0; offset < 64 * S; offset += 5 * S) {
        std::vector<char> buffer(20 * S, 'x');
        const auto r = composite->readAt(offset, buffer.data(), 20 * S, 1000);
        // A request that runs past the end is cut short, not refused: at sector 60 just 4 of the
        // 20 sectors are left.
        const std::uint64_t n = std::min<std::uint64_t>(20 * S, 64 * S - offset);
        ASSERT_TRUE(r.ok) << offset;
        EXPECT_EQ(r.bytesRead, n);
        EXPECT_EQ(std::string(buffer.data(), n), flat.substr(offset, n)) << offset;
    }
    // readAt must not move the position that read() continues from.
    EXPECT_EQ(composite->position(), 0u);
}

TEST(CompositeBlockSource, NoMappingsBehavesLikeTheBase) {
    // The extra 100 bytes make a disk that ends inside a sector, which the last read must return
    // as they are.
    const std::string bytes = test::patternBytes(8 * S + 100, 4);
    CompositeBlockSource composite(std::make_unique<MemoryBlockSource>(bytes), {}, 60000, 10000);
    std::vector<char> buffer(8 * S);
    EXPECT_EQ(composite.read(buffer.data(), 8 * S), 8 * S);
    EXPECT_EQ(composite.read(buffer.data(), 8 * S), 100u);  // the final partial sector
    EXPECT_EQ(std::string(buffer.data(), 100), bytes.substr(8 * S));
    EXPECT_EQ(composite.read(buffer.data(), 8 * S), 0u);
}

TEST(CompositeBlockSource, UnreadableSectorsOfAPieceAreZeroFilledAndRecorded) {
    Disk d;
    std::string expected = d.flat();
    d.a->failingSectors = {4 * S};  // the third sector of the overlay (disk sector 10)
    auto composite = d.build();
    // Set after build(), because the base does not exist before it.
    d.base->failingSectors = {30 * S, 31 * S, 33 * S};
    // A's sector 4 is 2 past the overlay's start in A, so it appears at disk sector 8 + 2 = 10.
    for (std::uint64_t s : {10, 30, 31, 33}) expected.replace(s * S, S, std::string(S, '\0'));

    std::string out;
    std::vector<char> buffer(16 * S);
    while (const auto n = composite->read(buffer.data(), 16 * S)) out.append(buffer.data(), n);
    EXPECT_EQ(out, expected);
    // Offsets are those of the disk, not of the source. Sectors 30 and 31 touch and become one
    // region, while the good sector 32 keeps 33 apart.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> regions = {{10 * S, S}, {30 * S, 2 * S}, {33 * S, S}};
    ASSERT_EQ(composite->badRegions().size(), regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(composite->badRegions()[i].offset, regions[i].first);
        EXPECT_EQ(composite->badRegions()[i].length, regions[i].second);
    }
    EXPECT_EQ(composite->zeroFilledBytes(), 4 * S);
}

TEST(CompositeBlockSource, AVanishedSourceEndsTheReadAtItsOffset) {
    for (bool wholePiece : {true, false}) {
        Disk d;
        auto composite = d.build();
        d.b->goneSectors = {3 * S};
        if (!wholePiece) d.b->failingSectors = {1 * S};  // the piece fails first, the gone sector shows in the retry
        // The request covers sectors 8 to 23, so A's piece is read well before B's fails.
        composite->seekTo(8 * S);
        std::vector<char> buffer(16 * S);
        try {
            composite->read(buffer.data(), 16 * S);
            FAIL();
        } catch (const DeviceDisconnectedError& e) {
            // If the whole piece reports the loss, the offset is where that piece starts, sector
            // 16. In the retry, B's sector 1 is merely bad and the loss appears at its sector 3,
            // so the offset is 16 + 3 = 19.
            const std::uint64_t offset = wholePiece ? 16 * S : 19 * S;
            EXPECT_EQ(std::string(e.what()), "the source stopped answering at offset " + std::to_string(offset) +
                                                 ": it was unplugged or its bridge reset. The capture is "
                                                 "checkpointed; reconnect the drive and resume.");
        }
        // The position stays at the start of the failed request, even though its first piece was
        // readable.
        EXPECT_EQ(composite->position(), 8 * S);
    }
}

TEST(CompositeBlockSource, ReadAtReportsTheFirstFailingPieceAndLeavesTheBufferAlone) {
    Disk d;
    auto composite = d.build();
    d.b->failingSectors = {2 * S};
    std::vector<char> buffer(16 * S, 'x');
    // A's piece comes first and is readable, yet none of it may reach the buffer once B's piece
    // fails.
    auto r = composite->readAt(8 * S, buffer.data(), 16 * S, 1000);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.deviceGone);
    EXPECT_EQ(r.errorCode, static_cast<std::uint32_t>(EIO));
    EXPECT_EQ(r.bytesRead, 0u);
    EXPECT_EQ(buffer, std::vector<char>(16 * S, 'x'));

    // B's sector 2 is still set to fail, and the vanished sector 0 must take precedence over it.
    d.b->goneSectors = {0};
    r = composite->readAt(8 * S, buffer.data(), 16 * S, 1000);
    EXPECT_TRUE(r.deviceGone);
    EXPECT_EQ(buffer, std::vector<char>(16 * S, 'x'));

    // A single-piece request is passed through unchanged.
    r = composite->readAt(16 * S, buffer.data(), S, 1000);
    EXPECT_TRUE(r.deviceGone);
    // Failures in readAt are left to the caller and never enter the list of bad regions.
    EXPECT_TRUE(composite->badRegions().empty());
}

TEST(CompositeBlockSource, RefusesInterfaceViolations) {
    Disk d;
    auto composite = d.build();
    std::vector<char> buffer(S);
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { composite->read(buffer.data(), 100); },
         "CompositeBlockSource::read: non-final read must be sector-aligned"},
        {[&] { composite->readAt(64 * S, buffer.data(), S, 0); }, "CompositeBlockSource::readAt: offset past end"},
        {[&] { composite->readAt(100, buffer.data(), S, 0); },
         "CompositeBlockSource::readAt: offset is not sector-aligned"},
        {[&] { composite->seekTo(100); }, "CompositeBlockSource::seekTo: offset is not sector-aligned"},
        {[&] { composite->seekTo(65 * S); }, "CompositeBlockSource::seekTo: offset past end"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::errorOf(c.call), c.message);
    // The end itself is a valid position for seekTo, where read() returns 0; readAt refuses the
    // same offset.
    composite->seekTo(64 * S);
    EXPECT_EQ(composite->read(buffer.data(), S), 0u);
}

TEST(CompositeBlockSourceDeathTest, ACancelStopsTheSectorRetry) {
    // The threadsafe style starts the test program anew for the child, so the process-wide control
    // directory set there does not leak into other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir control;
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            Disk d;
            auto composite = d.build();
            d.base->failingSectors = {0};
            std::ofstream(control.path() / "cancel") << "";
            std::vector<char> buffer(8 * S);
            try {
                // The cancel file is already there. The read of all 8 sectors fails first, and the
                // cancel must be noticed before the first single-sector retry, so the log holds
                // one read.
                composite->read(buffer.data(), 8 * S);
            } catch (const CancelledError& e) {
                std::fprintf(stderr, "%s; reads %zu\n", e.what(), d.base->readLog.size());
                // Code 4 tells a noticed cancel from a read that ran to its end, which exits with
                // 0.
                std::exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(4), "^cancelled by user during sector-by-sector recovery; reads 1\n$");
}

}  // namespace
}  // namespace ovl::sources
