/*
 * Checks each field backend against the scalar kernel, byte for byte. Random plain bytes go
 * through prepare into the backend's own layout, are multiplied there, and come back through
 * finish before the comparison. The parameterized tests repeat this for five kinds and skip those
 * the processor lacks. The plain tests pin the prepared layouts, the rounding and the reduction
 * table, and how a backend is named, refused and chosen. Random input comes from fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/tool_error.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "test_support/error_text.h"

namespace ovl::integrity::par2 {
namespace {

std::vector<std::uint8_t> randomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// The reference: the scalar kernel on plain words, the source zero-padded to the region size.
std::vector<std::uint8_t> scalarProduct(const std::vector<std::uint8_t>& source, std::size_t region,
                                        const std::vector<std::uint8_t>* accumulateInto, std::uint16_t c) {
    // The region must be at least as long as the source, or the copy below would run past this
    // buffer.
    std::vector<std::uint8_t> padded(region, 0);
    std::memcpy(padded.data(), source.data(), source.size());
    std::vector<std::uint8_t> out = accumulateInto ? *accumulateInto : std::vector<std::uint8_t>(region, 0);
    gf16MultiplyScalar(out.data(), padded.data(), region, c, accumulateInto != nullptr);
    return out;
}

// Converts the region to plain bytes in place, then copies them out. Afterwards it may no longer
// be in the backend's layout, so it has to be prepared again before another multiply.
std::vector<std::uint8_t> finished(const Gf16Backend& backend, AlignedBuffer& region, std::size_t length) {
    backend.finish(region.data(), length);
    return std::vector<std::uint8_t>(region.data(), region.data() + length);
}

class EveryBackend : public ::testing::TestWithParam<Gf16BackendKind> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, and with it the backend's
        // constructor, which throws for a kind the processor lacks.
        if (!gf16BackendSupported(GetParam()))
            GTEST_SKIP() << "skipped: this processor lacks " << gf16BackendName(GetParam());
    }
};

TEST_P(EveryBackend, GivesTheScalarBytesOnOddSizesAndAlignments) {
    const Gf16Backend backend(GetParam());
    std::mt19937 rng(1000 + static_cast<unsigned>(GetParam()));
    for (int round = 0; round < 60; ++round) {
        const std::size_t length = 1 + rng() % 5000;  // often odd, rarely a multiple of a block
        const std::size_t offset = rng() % 64;        // the source's misalignment
        const std::size_t region = backend.roundUp(length);
        std::uint16_t c = static_cast<std::uint16_t>(rng());
        // Rounds 0 and 1 force the constants 0 and 1, which a random 16-bit draw would seldom
        // give.
        if (round == 0) c = 0;
        if (round == 1) c = 1;
        // The source ends exactly where the storage does, so prepare may read only length bytes
        // even though it fills a whole rounded region.
        const auto storage = randomBytes(rng, offset + length);
        const std::vector<std::uint8_t> source(storage.begin() + static_cast<std::ptrdiff_t>(offset), storage.end());
        const auto initial = randomBytes(rng, region);

        AlignedBuffer prepared(region), product(region), accumulated(region), initialPrepared(region);
        backend.prepare(prepared.data(), storage.data() + offset, length);
        backend.multiply(product.data(), prepared.data(), region, c);
        // Adding happens in the backend's layout, so the starting contents must be prepared like
        // the source; the scalar side adds onto the plain bytes.
        backend.prepare(initialPrepared.data(), initial.data(), region);
        std::memcpy(accumulated.data(), initialPrepared.data(), region);
        backend.multiplyAdd(accumulated.data(), prepared.data(), region, c);

        // The whole region is compared, padding included: past length the product must be zero,
        // and in the accumulated case below the initial bytes must survive.
        ASSERT_EQ(finished(backend, product, region), scalarProduct(source, region, nullptr, c))
            << "multiply, length " << length << ", offset " << offset << ", c " << c;
        ASSERT_EQ(finished(backend, accumulated, region), scalarProduct(source, region, &initial, c))
            << "multiplyAdd, length " << length << ", offset " << offset << ", c " << c;
    }
}

TEST_P(EveryBackend, BatchKernelEqualsOneMultiplyAddPerPair) {
    const Gf16Backend backend(GetParam());
    std::mt19937 rng(2000 + static_cast<unsigned>(GetParam()));
    for (int round = 0; round < 12; ++round) {
        const unsigned dstCount = 1 + static_cast<unsigned>(rng() % 11);
        const unsigned srcCount = 1 + static_cast<unsigned>(rng() % 9);
        const std::size_t region = backend.roundUp(1 + rng() % 3000);
        std::vector<AlignedBuffer> sources, batch, reference;
        std::vector<const std::uint8_t*> sourcePointers;
        std::vector<std::uint8_t*> batchPointers;
        for (unsigned s = 0; s < srcCount; ++s) {
            sources.emplace_back(region);
            const auto bytes = randomBytes(rng, region);
            backend.prepare(sources.back().data(), bytes.data(), region);
            // The pointer is taken while the vector still grows, so moving an AlignedBuffer must
            // leave its memory at the same address. The batch pointers below rely on this too.
            sourcePointers.push_back(sources.back().data());
        }
        for (unsigned d = 0; d < dstCount; ++d) {
            const auto bytes = randomBytes(rng, region);
            batch.emplace_back(region);
            // Both copies start from the same bytes, so any later difference comes from the
            // kernels.
            reference.emplace_back(region);
            backend.prepare(batch.back().data(), bytes.data(), region);
            backend.prepare(reference.back().data(), bytes.data(), region);
            batchPointers.push_back(batch.back().data());
        }
        // One row per destination, one column per source: with 3 sources, destination 2 and source
        // 1 use entry 2 * 3 + 1 = 7.
        std::vector<std::uint16_t> constants(dstCount * srcCount);
        std::vector<const std::uint8_t*> expanded;
        for (auto& c : constants) {
            c = static_cast<std::uint16_t>(rng() % 5 == 0 ? rng() % 3 : rng());  // zeros and ones too
            // The pointers are all collected before the kernel runs, so an expanded constant must
            // stay valid while others are requested, repeated values included.
            expanded.push_back(backend.expandedConstant(c));
        }
        backend.multiplyAddMany(batchPointers.data(), dstCount, sourcePointers.data(), srcCount, expanded.data(),
                                region);
        for (unsigned d = 0; d < dstCount; ++d) {
            for (unsigned s = 0; s < srcCount; ++s) {
                backend.multiplyAdd(reference[d].data(), sources[s].data(), region, constants[d * srcCount + s]);
            }
            ASSERT_EQ(finished(backend, batch[d], region), finished(backend, reference[d], region))
                << "destination " << d << " of " << dstCount << ", sources " << srcCount << ", region " << region;
        }
    }
}

TEST_P(EveryBackend, MultiplyByZeroOneAndTwiceAddedRestore) {
    const Gf16Backend backend(GetParam());
    std::mt19937 rng(5);
    const std::size_t region = backend.roundUp(1000);
    const auto bytes = randomBytes(rng, region);
    AlignedBuffer source(region), target(region);
    backend.prepare(source.data(), bytes.data(), region);
    // A nonzero fill shows that multiply overwrites: a kernel that added, or skipped the constant
    // 0, would leave 0xA5 behind.
    std::memset(target.data(), 0xA5, region);
    backend.multiply(target.data(), source.data(), region, 0);
    // Read without finish, since a zero product must be zero bytes in the prepared layout as well.
    EXPECT_EQ(std::vector<std::uint8_t>(target.data(), target.data() + region), std::vector<std::uint8_t>(region, 0));
    backend.multiply(target.data(), source.data(), region, 1);
    EXPECT_EQ(finished(backend, target, region), bytes);

    // The check above turned the target back into plain bytes, so it is prepared afresh.
    backend.prepare(target.data(), bytes.data(), region);
    backend.multiplyAdd(target.data(), source.data(), region, 0x4321);
    // Addition in this field is XOR, so adding the same product a second time cancels the first.
    backend.multiplyAdd(target.data(), source.data(), region, 0x4321);
    EXPECT_EQ(finished(backend, target, region), bytes);
}

INSTANTIATE_TEST_SUITE_P(Gf16, EveryBackend,
                         ::testing::Values(Gf16BackendKind::scalar, Gf16BackendKind::ssse3, Gf16BackendKind::avx2,
                                           Gf16BackendKind::avx512, Gf16BackendKind::gfni),
                         [](const ::testing::TestParamInfo<Gf16BackendKind>& backend) {
                             // GoogleTest appends this to the test name, so each kind needs a
                             // distinct name of letters, digits and underscores.
                             return gf16BackendName(backend.param);
                         });

TEST(Gf16Layout, SplitsWordsIntoHighAndLowBytesInTheDocumentedOrder) {
    // Word i of a block holds high byte 0x80 + i and low byte i.
    std::vector<std::uint8_t> plain(64);
    // Words are stored low byte first: word 3 is 0x03 at index 6 and 0x83 at index 7.
    for (std::size_t i = 0; i < 32; ++i) {
        plain[2 * i] = static_cast<std::uint8_t>(i);
        plain[2 * i + 1] = static_cast<std::uint8_t>(0x80 + i);
    }
    if (gf16BackendSupported(Gf16BackendKind::ssse3)) {
        const Gf16Backend ssse3(Gf16BackendKind::ssse3);
        AlignedBuffer r(64);
        // 32 bytes are one block of 16 words: the 16 high bytes come first, then the 16 low bytes.
        ssse3.prepare(r.data(), plain.data(), 32);
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(r.data()[i], 0x80 + i);
            EXPECT_EQ(r.data()[16 + i], i);
        }
    }
    if (gf16BackendSupported(Gf16BackendKind::avx2)) {
        const Gf16Backend avx2(Gf16BackendKind::avx2);
        AlignedBuffer r(64);
        avx2.prepare(r.data(), plain.data(), 64);
        // The second and third groups of eight words trade places, as a 256-bit pack works within
        // each 128-bit lane. Position 8 holds word 16, so byte 8 is 0x90 and byte 40 is 0x10.
        const int order[32] = {0, 1, 2,  3,  4,  5,  6,  7,  16, 17, 18, 19, 20, 21, 22, 23,
                               8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31};
        for (std::size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(r.data()[i], 0x80 + order[i]);
            EXPECT_EQ(r.data()[32 + i], order[i]);
        }
        // A 40-byte source fills a 64-byte region: the 40 bytes, then 24 zero bytes.
        AlignedBuffer short40(64);
        // The fill would show through if prepare left the tail of the region unwritten.
        std::memset(short40.data(), 0xEE, 64);
        avx2.prepare(short40.data(), plain.data(), 40);
        avx2.finish(short40.data(), 64);
        std::vector<std::uint8_t> expected(plain.begin(), plain.begin() + 40);
        expected.resize(64, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(short40.data(), short40.data() + 64), expected);
    }
}

TEST(Gf16Backend, GranulesAndRoundingFollowTheBlockSize) {
    // 4100 is rounded up to the next multiple of the granule: 129 * 32 = 4128, 65 * 64 = 4160, 33
    // * 128 = 4224. 4096 is a multiple of them all and must not grow.
    const struct {
        Gf16BackendKind kind;
        std::uint64_t granule, of4100;
    } cases[] = {{Gf16BackendKind::scalar, 2, 4100},
                 {Gf16BackendKind::ssse3, 32, 4128},
                 {Gf16BackendKind::avx2, 64, 4160},
                 {Gf16BackendKind::avx512, 128, 4224},
                 {Gf16BackendKind::gfni, 128, 4224}};
    for (const auto& c : cases) {
        if (!gf16BackendSupported(c.kind)) continue;
        const Gf16Backend backend(c.kind);
        EXPECT_EQ(backend.granule, c.granule);
        EXPECT_EQ(backend.roundUp(4096), 4096u);
        EXPECT_EQ(backend.roundUp(4100), c.of4100);
    }
}

TEST(Gf16Backend, ReductionTableAcceptsOnlyPolynomialsWhoseFoldStaysInTheHighNibble) {
    const auto table = buildNibbleReductionTable(0x1100B);
    ASSERT_TRUE(table.has_value());
    // Entry n is the carry-less product of n and 0x0B, the polynomial's low byte: entry 3 is 0x0B
    // ^ 0x16 = 0x1D.
    const std::array<std::uint8_t, 16> expected = {0x00, 0x0B, 0x16, 0x1D, 0x2C, 0x27, 0x3A, 0x31,
                                                   0x58, 0x53, 0x4E, 0x45, 0x74, 0x7F, 0x62, 0x69};
    EXPECT_EQ(*table, expected);
    EXPECT_TRUE(buildNibbleReductionTable(0x11000).has_value());
    // 0x1F is the largest low part accepted: shifted by three bits it is 0xF8 and still fits a
    // byte, whereas 0x20 would become 0x100.
    EXPECT_TRUE(buildNibbleReductionTable(0x1101F).has_value());
    EXPECT_FALSE(buildNibbleReductionTable(0x11020).has_value());
    EXPECT_FALSE(buildNibbleReductionTable(0x10FFF).has_value());
}

TEST(Gf16Backend, TheEnvironmentNamesTheBackendElseTheFastestIsTaken) {
    // Relies on the supported list being nonempty and ending with the fastest kind.
    const Gf16BackendKind fastest = supportedGf16Backends().back();
    const struct {
        const char* value;  // of the variable; null when it is not set
        Gf16BackendKind kind;
    } cases[] = {{nullptr, fastest},
                 {"", fastest},
                 {"scalar", Gf16BackendKind::scalar},
                 {"ssse3", Gf16BackendKind::ssse3},
                 {"avx2", Gf16BackendKind::avx2},
                 {"avx512", Gf16BackendKind::avx512},
                 {"gfni", Gf16BackendKind::gfni}};
    // Choosing only maps a name to a kind: "gfni" must give gfni even on a processor without it.
    // The refusal comes when the backend is constructed.
    for (const auto& c : cases) EXPECT_EQ(chooseGf16Backend(c.value), c.kind) << (c.value ? c.value : "not set");
    // Names must match exactly: other case, a mere prefix or a trailing space is refused.
    for (const std::string bad : {"AVX2", "avx", "avx2 ", "unknown"}) {
        EXPECT_EQ(
            test::errorOf([&] { chooseGf16Backend(bad.c_str()); }),
            "PAR2: OSTRANDVALE_PAR2_BACKEND names no field backend: " + bad + " (scalar, ssse3, avx2, avx512 or gfni)");
    }
}

TEST(Gf16Backend, ABackendTheProcessorLacksIsRefusedByName) {
    // The value 9 must be refused like a lacking backend, so the loop has a case even on a
    // processor that supports all the others.
    std::vector<Gf16BackendKind> lacking = {static_cast<Gf16BackendKind>(9)};
    for (const auto kind :
         {Gf16BackendKind::ssse3, Gf16BackendKind::avx2, Gf16BackendKind::avx512, Gf16BackendKind::gfni}) {
        if (!gf16BackendSupported(kind)) lacking.push_back(kind);
    }
    for (const auto kind : lacking) {
        EXPECT_EQ(test::errorOf([&] { Gf16Backend backend(kind); }),
                  "PAR2: the " + gf16BackendName(kind) + " field backend is not supported by this processor");
    }
}

TEST(Gf16Backend, TheProcessBackendIsChosenOnceFromTheEnvironment) {
    const Gf16Backend& chosen = selectGf16Backend();
    // Compared with the environment rather than a fixed kind, so the test also holds when a
    // backend is forced.
    EXPECT_EQ(chosen.kind, chooseGf16Backend(std::getenv(gf16BackendVariable)));
    EXPECT_EQ(&chosen, &selectGf16Backend());
}

}  // namespace
}  // namespace ovl::integrity::par2
