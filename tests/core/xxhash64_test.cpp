#include "core/xxhash64.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ovl::core {
namespace {

struct Vector {
    const char* text;
    std::uint64_t seed;
    std::uint64_t expected;
};

// Published vectors: the empty input, the short-input tail paths, and one input past the
// 32-byte stripe loop.
TEST(Xxh64, MatchesPublishedVectors) {
    const Vector vectors[] = {
        {"", 0, 0xEF46DB3751D8E999ull},
        {"a", 0, 0xD24EC4F1A98C6E5Bull},
        {"abc", 0, 0x44BC2CF5AD770999ull},
        {"Nobody inspects the spammish repetition", 0, 0xFBCEA83C8A378BF1ull},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(xxh64(reinterpret_cast<const std::uint8_t*>(v.text), std::strlen(v.text), v.seed), v.expected)
            << '"' << v.text << '"';
    }
}

}  // namespace
}  // namespace ovl::core
