/*
 * Checks the byte layout of PAR2 packets, the scan that finds them in a buffer, and the writers
 * and parsers of each packet body. Framing is compared with literal bytes, and its output then
 * feeds the scanner, alone, damaged or mixed with junk. The body tests skip framing and scanning:
 * they wrap a body in a packet structure and hand it straight to its parser, first with bodies
 * from the writers, then with malformed ones whose exact error messages are compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"

namespace ovl::integrity::par2 {
namespace {

// A digest of one repeated byte. Giving each field its own fill makes a parser that mixes up two
// IDs or hashes fail the comparison.
Md5Digest idOf(std::uint8_t fill) {
    Md5Digest id;
    id.fill(fill);
    return id;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Fails when the action returns normally or when the message differs in any character. An
// exception of another type is not caught here and reaches the test framework.
void expectToolError(const std::function<void()>& action, const char* message) {
    try {
        action();
        ADD_FAILURE() << "no error; expected " << message;
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(Par2Framing, WritesHeaderWithLengthHashSetIdAndType) {
    const Md5Digest setId = idOf(0x11);
    const auto empty = framePar2Packet(setId, par2CreatorType(), {});
    ASSERT_EQ(empty.size(), 64u);
    // The expected bytes contain NULs, so they are compared by count; a string comparison would
    // stop at the first one.
    EXPECT_EQ(std::memcmp(empty.data(), "PAR2\0PKT", 8), 0);
    // The length is stored low byte first at offset 8 and counts the header too, so an empty body
    // gives 64.
    EXPECT_EQ(empty[8], 64);
    EXPECT_EQ(std::memcmp(empty.data() + 32, setId.data(), 16), 0);
    EXPECT_EQ(std::memcmp(empty.data() + 48, "PAR 2.0\0Creator\0", 16), 0);
    // The packet hash at offset 16 covers everything from offset 32 on: set ID, type and body.
    // Without a body that is 16 + 16 = 32 bytes.
    const Md5Digest hash = md5(empty.data() + 32, 32);
    EXPECT_EQ(std::memcmp(empty.data() + 16, hash.data(), 16), 0);
    EXPECT_EQ(std::memcmp(par2RecoverySliceType().data(), "PAR 2.0\0RecvSlic", 16), 0);
    EXPECT_EQ(std::memcmp(par2FileDescriptionType().data(), "PAR 2.0\0FileDesc", 16), 0);
    EXPECT_EQ(std::memcmp(par2SliceChecksumType().data(), "PAR 2.0\0IFSC\0\0\0\0", 16), 0);
    expectToolError(
        [&] {
            framePar2Packet(setId, par2MainType(), {1, 2, 3});
        },
        "PAR2 packet body must be a multiple of 4 bytes");
}

TEST(Par2Scanner, FindsIntactPacketsAndCountsDamagedOnes) {
    const Md5Digest setId = idOf(0x22);
    // The text is 12 bytes, already a multiple of 4, so it can be framed without padding and makes
    // a packet of 76 bytes.
    const auto first = framePar2Packet(setId, par2CreatorType(), bytesOf("hello world!"));
    const auto second = framePar2Packet(setId, par2MainType(), std::vector<std::uint8_t>(200, 7));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> buffer;
        std::size_t packets;
        std::uint64_t damaged;
    };
    std::vector<Case> cases;
    {
        // Junk without 'P', one packet, then the first 80 bytes of a longer packet.
        std::vector<std::uint8_t> b(37, 0x41);
        b.insert(b.end(), first.begin(), first.end());
        // The 80 bytes hold the whole header, but its length field says 264, past the end of the
        // buffer. The packet is counted as damaged and not returned.
        b.insert(b.end(), second.begin(), second.begin() + 80);
        cases.push_back({"truncated tail", b, 1, 1});
    }
    // 60 is shorter than the header itself and 66 is not a multiple of 4. Neither length can be
    // used to step over the packet, yet the intact one behind it must still be found.
    for (const std::uint8_t badLength : {std::uint8_t{60}, std::uint8_t{66}}) {
        std::vector<std::uint8_t> b = first;
        b[8] = badLength;
        b.insert(b.end(), second.begin(), second.end());
        cases.push_back({"impossible length", b, 1, 1});
    }
    {
        // A flipped body bit spoils one copy; the intact copy after it is still found.
        std::vector<std::uint8_t> b = second;
        // Offset 100 is byte 36 of the body, which the packet hash covers.
        b[100] ^= 0x04;
        b.insert(b.end(), second.begin(), second.end());
        cases.push_back({"flipped bit", b, 1, 1});
    }
    {
        // A 'P' less than 64 bytes before the end cannot start a packet.
        std::vector<std::uint8_t> b = first;
        b.push_back('P');
        b.insert(b.end(), 30, 0);
        cases.push_back({"late P", b, 1, 0});
    }
    {
        // An intact packet that starts inside a damaged one is still found.
        std::vector<std::uint8_t> b(first.begin(), first.begin() + 64);
        // Both low length bytes set make 65535, far more than the 64 + 264 = 328 bytes in the
        // buffer. The scan has to go on just after the bad start and not skip by the declared
        // length.
        b[8] = 0xFF;
        b[9] = 0xFF;
        b.insert(b.end(), second.begin(), second.end());
        cases.push_back({"nested", b, 1, 1});
    }
    cases.push_back({"empty", {}, 0, 0});

    for (const auto& c : cases) {
        // Starting from 99 shows that the scan sets the count itself, even to 0 for an empty
        // buffer, and does not add to what was there.
        std::uint64_t damaged = 99;
        const auto packets = scanPar2Packets(c.buffer.data(), c.buffer.size(), &damaged);
        EXPECT_EQ(packets.size(), c.packets) << c.what;
        EXPECT_EQ(damaged, c.damaged) << c.what;
    }

    std::vector<std::uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    // The damage counter is optional and is left out here.
    const auto packets = scanPar2Packets(both.data(), both.size());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(isPar2PacketOfType(packets[0], par2CreatorType()));
    EXPECT_EQ(par2CreatorText(packets[0]), "hello world!");
    EXPECT_EQ(packets[1].length, 264u);
    EXPECT_EQ(packets[1].setId, setId);
    EXPECT_EQ(packets[1].body, std::vector<std::uint8_t>(200, 7));
}

// Wraps a body for the parsers without framing it. Only the length and body are filled in, the
// length as framing would give it, with the 64 header bytes included.
Par2Packet packetWith(std::vector<std::uint8_t> body) {
    Par2Packet p;
    p.length = body.size() + 64;
    p.body = std::move(body);
    return p;
}

TEST(Par2Bodies, RoundTripThroughWritersAndParsers) {
    Par2MainPacket main{4096, {idOf(1)}, {idOf(2)}};
    const auto mainBody = writeMainPacketBody(main);
    // 8 bytes of slice size and 4 of recoverable count come first, then two IDs of 16 bytes each.
    EXPECT_EQ(mainBody.size(), 12u + 32u);
    const auto parsedMain = parseMainPacket(packetWith(mainBody));
    EXPECT_EQ(parsedMain.sliceSize, 4096u);
    EXPECT_EQ(parsedMain.recoverableFileIds, main.recoverableFileIds);
    EXPECT_EQ(parsedMain.nonRecoverableFileIds, main.nonRecoverableFileIds);
    // The set ID is the MD5 of the main packet body, so a change of slice size or of a file ID
    // gives another set.
    EXPECT_EQ(par2SetId(main), md5(mainBody.data(), mainBody.size()));

    Par2FileDescription fd{idOf(3), idOf(4), idOf(5), 12345, "chunk.part0001"};
    const auto fdBody = writeFileDescriptionBody(fd);
    EXPECT_EQ(fdBody.size(), 56u + 16u);  // 14 name bytes padded to 16
    const auto parsedFd = parseFileDescriptionPacket(packetWith(fdBody));
    // The two NULs that pad the name to 16 bytes must not come back as part of it.
    EXPECT_EQ(parsedFd.name, "chunk.part0001");
    EXPECT_EQ(parsedFd.length, 12345u);
    EXPECT_EQ(parsedFd.fileMd5, idOf(4));
    EXPECT_EQ(parsedFd.first16kMd5, idOf(5));

    Par2SliceChecksums sc{idOf(6), {{idOf(7), 0xDEADBEEF}, {idOf(8), 1}}};
    const auto parsedSc = parseSliceChecksumPacket(packetWith(writeSliceChecksumBody(sc)));
    ASSERT_EQ(parsedSc.entries.size(), 2u);
    EXPECT_EQ(parsedSc.entries[0].crc32, 0xDEADBEEFu);
    EXPECT_EQ(parsedSc.entries[1].md5, idOf(8));

    const auto parsedRs = parseRecoverySlicePacket(packetWith(writeRecoverySliceBody({7, {1, 2, 3, 4}})));
    EXPECT_EQ(parsedRs.exponent, 7u);
    EXPECT_EQ(parsedRs.data, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // File id: MD5 over the first-16k hash, the length and the name.
    std::string idInput(16, '\x05');
    // 12345 is 0x3039, so as eight bytes, low byte first, it starts with 39 30. The name follows
    // without its padding.
    idInput += std::string("\x39\x30\0\0\0\0\0\0", 8);
    idInput += fd.name;
    EXPECT_EQ(par2FileId(idOf(5), 12345, fd.name), md5(idInput.data(), idInput.size()));
}

TEST(Par2Bodies, RefuseMalformedBodiesWithTheirMessages) {
    // Builds a main body whose count need not match its IDs: an empty body is written, the low
    // byte of the count is overwritten, and zeroed ID bytes are added. The count therefore has to
    // stay below 256.
    auto mainBody = [](std::uint64_t sliceSize, std::uint32_t count, std::size_t idBytes) {
        Par2MainPacket m{sliceSize, {}, {}};
        auto body = writeMainPacketBody(m);
        body[8] = static_cast<std::uint8_t>(count);
        body.resize(12 + idBytes, 0);
        return body;
    };
    // The sizes sit next to each parser's limits. 20 ID bytes are not a multiple of 16, and a
    // count of 3 exceeds the two IDs in 32 bytes. A file description has 56 fixed bytes, so 55 is
    // too short, and 64 zero bytes leave a name of NULs only. Checksum entries take 20 bytes,
    // which 24 does not divide into. A recovery body of 4 bytes holds the exponent and nothing
    // else.
    const struct {
        std::function<void()> parse;
        const char* message;
    } cases[] = {
        {[] { parseMainPacket(packetWith(std::vector<std::uint8_t>(11))); }, "PAR2 main packet is too short"},
        {[&] { parseMainPacket(packetWith(mainBody(0, 0, 0))); }, "PAR2 main packet declares an invalid slice size"},
        {[&] { parseMainPacket(packetWith(mainBody(6, 0, 0))); }, "PAR2 main packet declares an invalid slice size"},
        // Beyond the 1 GiB cap: a forged set would otherwise make verification hash that much padding.
        {[&] { parseMainPacket(packetWith(mainBody(kPar2MaxSliceSize + 4, 0, 0))); },
         "PAR2 main packet declares an invalid slice size"},
        {[&] { parseMainPacket(packetWith(mainBody(8, 1, 20))); }, "PAR2 main packet file-ID array is misaligned"},
        {[&] { parseMainPacket(packetWith(mainBody(8, 3, 32))); },
         "PAR2 main packet claims more recovery files than it carries IDs for"},
        {[] { parseFileDescriptionPacket(packetWith(std::vector<std::uint8_t>(55))); },
         "PAR2 file description packet is too short"},
        {[] { parseFileDescriptionPacket(packetWith(std::vector<std::uint8_t>(64))); },
         "PAR2 file description packet has an empty name"},
        {[] { parseSliceChecksumPacket(packetWith(std::vector<std::uint8_t>(15))); },
         "PAR2 slice checksum packet is too short"},
        {[] { parseSliceChecksumPacket(packetWith(std::vector<std::uint8_t>(16 + 24))); },
         "PAR2 slice checksum packet array is misaligned"},
        {[] { parseRecoverySlicePacket(packetWith(std::vector<std::uint8_t>(3))); },
         "PAR2 recovery slice packet is too short"},
        {[] { parseRecoverySlicePacket(packetWith(std::vector<std::uint8_t>(4))); },
         "PAR2 recovery slice packet carries no data"},
    };
    for (const auto& c : cases) expectToolError(c.parse, c.message);

    // Count 1 with two ids: one recoverable, one not.
    const auto split = parseMainPacket(packetWith(mainBody(8, 1, 32)));
    EXPECT_EQ(split.recoverableFileIds.size(), 1u);
    EXPECT_EQ(split.nonRecoverableFileIds.size(), 1u);
}

}  // namespace
}  // namespace ovl::integrity::par2
