/*
 * Checks the MD5 code in three forms: one call over a whole buffer, updates in pieces, and many
 * runs hashed together. Known digests pin down the one-call form first, and the other two tests
 * then use it as their reference, so a failure there should be looked at before the rest. The
 * random data comes from fixed seeds, which makes a failing case repeatable.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "integrity/par2/md5.h"
#include "platform/cpu_features.h"

namespace ovl::integrity::par2 {
namespace {

std::string hex(const Md5Digest& d) { return core::hexEncode(d.data(), d.size()); }

TEST(Md5, MatchesTheReferenceVectors) {
    // Padding adds one byte and an eight-byte length: 55 + 9 fills a 64-byte block exactly, 56 + 9
    // spills into a second. An input of 64 leaves the padding a block to itself.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},  // padding fits in the block
        {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},  // padding needs a second block
        {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(md5(c.input.data(), c.input.size())), c.digest) << c.input.size();
}

TEST(Md5, PiecesOfAnyLengthGiveTheOneShotDigest) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(5000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const Md5Digest whole = md5(data.data(), data.size());
    for (int round = 0; round < 50; ++round) {
        Md5 m;
        std::size_t at = 0;
        while (at < data.size()) {
            // Pieces are 0 to 199 bytes long, so some updates are empty, some leave a block part
            // filled and some span several blocks. An empty one leaves the position alone and the
            // loop draws again; min cuts the last piece to what remains.
            const std::size_t n = std::min<std::size_t>(rng() % 200, data.size() - at);
            m.update(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(m.finish(), whole);
    }
}

// The lanes (where the processor has them) against the one-message hash: every lane of a group,
// idle lanes, a group's shortest run ending mid-block, runs shorter than a block, and a first
// run that is not aligned.
TEST(Md5, ManyRunsGiveTheDigestOfEach) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> data(300000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const struct {
        const char* name;
        std::vector<std::size_t> lengths;
    } cases[] = {
        {"one run", {4096}},
        {"two runs", {4096, 4096}},
        {"a full group of one length", std::vector<std::size_t>(8, 20000)},
        {"a group and three idle lanes", std::vector<std::size_t>(13, 6400)},
        {"lengths mid-block and apart", {129, 7000, 64, 65, 1000, 55, 56, 12345, 640, 200, 3}},
        {"empty and short runs", {0, 1, 63, 0, 64, 10}},
        {"seventeen runs", std::vector<std::size_t>(17, 10000)},
    };
    for (const auto& c : cases) {
        std::vector<const std::uint8_t*> starts;
        std::size_t at = 1;  // not aligned
        for (std::size_t length : c.lengths) {
            starts.push_back(data.data() + at);
            // Seven random bytes separate the runs, so reading past a run's end would change its
            // digest. After a first run of 4096 bytes at 1, the second starts at 4104.
            at += length + 7;
        }
        // Checked before anything is hashed, since a longer case could run off the buffer. The
        // largest now, seventeen runs of 10000, ends at 1 + 17 * 10007 = 170120.
        ASSERT_LE(at, data.size()) << c.name;
        std::vector<Md5Digest> digests(c.lengths.size());
        md5Many(starts.data(), c.lengths.data(), c.lengths.size(), digests.data());
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            EXPECT_EQ(hex(digests[i]), hex(md5(starts[i], c.lengths[i]))) << c.name << ", run " << i;
        }
    }
    // The skip comes after the comparisons, so without AVX2 they have still run and a mismatch
    // still fails the test.
    if (!platform::cpuFeatures().avx2) GTEST_SKIP() << "no AVX2: only the one-message hash was compared";
}

}  // namespace
}  // namespace ovl::integrity::par2
