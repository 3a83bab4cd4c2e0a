#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "integrity/par2/md5.h"

namespace ovl::par2 {
namespace {

std::string hex(const Md5Digest& d) { return hexEncode(d.data(), d.size()); }

TEST(Md5, MatchesTheReferenceVectors) {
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
            const std::size_t n = std::min<std::size_t>(rng() % 200, data.size() - at);
            m.update(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(m.finish(), whole);
    }
}

}  // namespace
}  // namespace ovl::par2
