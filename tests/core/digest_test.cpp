/*
 * Checks SHA-256, SHA-1 and MD5 against fixed vectors and against the system's command line tools,
 * then the rules for using a digest object. The same bytes go through the selectable Digest, the
 * separate Sha256 class and the one-call sha256Hex, which must agree. A digest object takes
 * updates first and one finish last; the later tests pin down what happens when that order is
 * broken or the object has been moved from.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

// Finishing uses a digest up, so every call builds a new one.
std::string digestOf(HashAlgorithm algorithm, const std::string& data) {
    Digest d(algorithm);
    d.update(data.data(), data.size());
    return d.finishHex();
}

TEST(Digests, MatchThePublishedTestVectors) {
    // A million bytes are exactly 15625 blocks of 64, so the padding lands in a block of its own.
    const std::string million(1000000, 'a');
    struct Case {
        HashAlgorithm algorithm;
        std::string input;
        const char* hex;
    } cases[] = {
        {HashAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {HashAlgorithm::SHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {HashAlgorithm::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {HashAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlgorithm::SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {HashAlgorithm::SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {HashAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {HashAlgorithm::MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {HashAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {HashAlgorithm::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {HashAlgorithm::MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {HashAlgorithm::MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        const std::string name(digestTextName(c.algorithm));
        EXPECT_EQ(digestOf(c.algorithm, c.input), c.hex) << name << " of " << c.input.size() << " bytes";
        if (c.algorithm == HashAlgorithm::SHA256) {
            EXPECT_EQ(sha256Hex(c.input.data(), c.input.size()), c.hex);
            Sha256 h;
            h.update(c.input.data(), c.input.size());
            EXPECT_EQ(h.finishHex(), c.hex);
        }
    }
}

// The checksum tools print the hash, a space and then the file name, so the text before the first
// space is the hash. A command that cannot be started, or that prints nothing, gives an empty
// string, which the length check in the caller catches.
std::string runTool(const std::string& command) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out.substr(0, out.find(' '));
}

// The block boundaries of the three algorithms: padding fits in the last block up to 55 bytes,
// 56 needs another block; and a length past one mebibyte fed in uneven pieces.
TEST(Digests, AgreeWithTheCoreutilsToolsAtBlockBoundaries) {
    test::TempDir dir;
    const auto file = dir.path() / "input.bin";
    for (std::size_t size : {0u, 1u, 55u, 56u, 64u, 1048577u}) {
        std::string data(size, '\0');
        // The pattern depends on the size as well as the position: for size 55 the bytes begin 55,
        // 186, 61. The multiplier is odd, so any 256 bytes in a row hold every value once.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) & 0xFF);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a tool reads it.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));

        struct Tool {
            HashAlgorithm algorithm;
            const char* command;
        } tools[] = {
            {HashAlgorithm::SHA256, "sha256sum"}, {HashAlgorithm::SHA1, "sha1sum"}, {HashAlgorithm::MD5, "md5sum"}};
        for (const auto& tool : tools) {
            const std::string expected = runTool(std::string(tool.command) + " '" + file.string() + "'");
            // Two hex digits stand for one byte. A tool that is missing stops the test here
            // instead of showing up as a wrong hash.
            ASSERT_EQ(expected.size(), digestByteLength(tool.algorithm) * 2) << tool.command;

            Digest pieces(tool.algorithm);
            std::size_t at = 0;
            // The steps run 1, 4, 13, 40, 121 and so on, out of line with the 64-byte blocks; size
            // 64 is fed as 1, 4, 13, 40 and the last 6. Size 0 skips the loop, so the digest
            // finishes without an update.
            for (std::size_t step = 1; at < size; step = step * 3 + 1) {
                const std::size_t n = std::min(step, size - at);
                pieces.update(data.data() + at, n);
                // An empty update between two pieces must leave the state alone.
                pieces.update(data.data() + at, 0);
                at += n;
            }
            EXPECT_EQ(pieces.finishHex(), expected) << tool.command << " " << size;
        }
        Sha256 incremental;
        incremental.update(data.data(), size / 2);
        incremental.update(data.data() + size / 2, size - size / 2);
        EXPECT_EQ(incremental.finishHex(), runTool("sha256sum '" + file.string() + "'")) << size;
    }
}

TEST(Digests, RawBytesAndHexAgreeAndUnknownValuesMeanSha256) {
    Sha256 raw;
    raw.update("abc", 3);
    const auto bytes = raw.finish();
    // The first and last of the 32 raw bytes match the ends of the hex vector for "abc", ba and
    // ad.
    EXPECT_EQ(bytes[0], 0xba);
    EXPECT_EQ(bytes[31], 0xad);

    // 7 matches none of the algorithms, and the digest reports the one it fell back to, not the
    // value it was given.
    const auto seven = static_cast<HashAlgorithm>(7);
    EXPECT_EQ(digestOf(seven, "abc"), sha256Hex("abc", 3));
    EXPECT_EQ(Digest(seven).algorithm(), HashAlgorithm::SHA256);
    EXPECT_EQ(digestTextName(seven), "sha256");
    EXPECT_EQ(digestTextName(HashAlgorithm::SHA1), "sha1");
    EXPECT_EQ(digestTextName(HashAlgorithm::MD5), "md5");
    EXPECT_EQ(digestProviderName(HashAlgorithm::MD5), "MD5");
}

TEST(Digests, RefuseUseAfterTheFinish) {
    Digest d(HashAlgorithm::SHA1);
    d.update("x", 1);
    const std::string first = d.finishHex();
    EXPECT_EQ(first.size(), 40u);
    d.update("x", 0);  // nothing to add: allowed
    try {
        d.update("x", 1);
        FAIL() << "update after finish";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "digest update after finalize");
    }
    try {
        d.finishHex();
        FAIL() << "second finish";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "digest finalized twice");
    }

    // Sha256 reports a second finish with the name of the failing OpenSSL call, not with the text
    // Digest uses. Searching backwards from position 0 tests that the message starts this way;
    // what follows the parenthesis is left open.
    Sha256 h;
    h.finishHex();
    try {
        h.finishHex();
        FAIL() << "second finish of Sha256";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("EVP_DigestFinal_ex (", 0), 0u) << e.what();
    }
    EXPECT_THROW(h.update("x", 1), ToolError);
}

TEST(Digests, MovesLeaveTheSourceEmpty) {
    Sha256 a;
    a.update("ab", 2);
    // The move comes in the middle of a hash, so the bytes already taken in must travel along:
    // "ab" before it and "c" after it give the hash of "abc".
    Sha256 b = std::move(a);
    b.update("c", 1);
    EXPECT_EQ(b.finishHex(), sha256Hex("abc", 3));
    EXPECT_THROW(a.update("x", 1), ToolError);  // NOLINT(bugprone-use-after-move)

    Sha256 c;
    c.update("zzz", 3);
    Sha256 d;
    d.update("abc", 3);
    // The target already holds "zzz", which the assignment must discard in favour of the state of
    // the source.
    c = std::move(d);
    EXPECT_EQ(c.finishHex(), sha256Hex("abc", 3));
}

}  // namespace
}  // namespace ovl::core
