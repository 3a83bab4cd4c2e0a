/*
 * Tests the raw inflate decoder, the two zlib wrappers around it and the Adler-32 checksum.
 * Streams come from three sources: hand-built ones written bit by bit to hit a chosen result code,
 * fixture files of zlib streams with their originals, and damaged streams with a recorded verdict.
 * runRaw() is the common path into the raw decoder and gathers its result, counts and output for
 * comparison. The last test runs the same input through ReferenceInflater and demands equal
 * results, which also covers cut input and small capacities for which no expected value is
 * recorded.
 */
#include "core/inflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/adler32.h"
#include "core/inflate_reference.h"
#include "test_support/error_text.h"
#include "test_support/external_tools.h"

namespace ovl::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes DEFLATE bit fields: plain values least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
public:
    void bits(std::uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) push((value >> i) & 1);
    }
    void code(std::uint32_t code, unsigned length) {
        // Testing before the decrement lets the unsigned index reach bit 0 and stop without
        // wrapping.
        for (unsigned i = length; i-- > 0;) push((code >> i) & 1);
    }
    // The unused high bits of the last byte stay zero, and the next push() starts a new byte. When
    // already aligned this adds nothing.
    void alignToByte() { count_ = 0; }
    void byte(std::uint8_t b) {
        alignToByte();
        bytes_.push_back(b);
    }
    Bytes bytes() const { return bytes_; }

private:
    void push(unsigned bit) {
        // A zero byte is appended only when its first bit arrives, so back() is the byte being
        // filled. A final fixed block header pushes 1, 1, 0 and leaves 0x03.
        if (count_ == 0) bytes_.push_back(0);
        bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | bit << count_);
        count_ = (count_ + 1) % 8;
    }
    Bytes bytes_;
    unsigned count_ = 0;
};

// Canonical codes (RFC 1951 3.2.2) for the given lengths.
std::vector<std::uint32_t> canonicalCodes(const std::vector<std::uint8_t>& lengths) {
    std::array<std::uint32_t, 16> count{}, next{};
    for (auto l : lengths) ++count[l];
    // Symbols of length 0 have no code. Counting them would shift the first code of every length.
    count[0] = 0;
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        // The first code of a length follows the last one of the length before, with a zero bit
        // added. Lengths {2, 1, 3, 3} give first codes 0, 2 and 6, so the symbols get 10, 0, 110
        // and 111 in binary.
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        // Symbols are visited in rising order, so equal lengths get rising codes. A symbol of
        // length 0 keeps code 0, which must not be written.
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    }
    return codes;
}

// Takes length symbols and 256 as well as literals. 'A' is 0x30 + 65 = 0x71 in 8 bits, 256 is
// seven zero bits and 285 is 0xC5 in 8 bits.
void fixedLiteral(BitWriter& w, unsigned symbol) {
    if (symbol < 144)
        w.code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.code(symbol - 256, 7);
    else
        w.code(0xC0 + symbol - 280, 8);
}

void blockHeader(BitWriter& w, bool final, unsigned type) {
    w.bits(final ? 1 : 0, 1);
    w.bits(type, 2);
}

void storedBlock(BitWriter& w, bool final, const std::string& data) {
    blockHeader(w, final, 0);
    w.alignToByte();
    // The length field has 16 bits, so data must be at most 65535 bytes or the field would no
    // longer match it.
    auto len = static_cast<std::uint16_t>(data.size());
    w.byte(static_cast<std::uint8_t>(len));
    w.byte(static_cast<std::uint8_t>(len >> 8));
    // The complement follows the length, low byte first. For "hi" the four bytes are 02 00 FD FF.
    w.byte(static_cast<std::uint8_t>(~len));
    w.byte(static_cast<std::uint8_t>(~len >> 8));
    for (char c : data) w.byte(static_cast<std::uint8_t>(c));
}

// A dynamic block header: counts, the code-length code, and the code-length symbols as
// (symbol, extra-bits value) pairs. The default code-length code is complete: symbols 0-12
// four bits, 13-18 five bits.
struct DynamicHeader {
    // These three hold the raw field values, not the counts, so a test can also state counts that
    // are out of range. The defaults announce 257 literal/length codes, 1 distance code and all 19
    // code-length lengths.
    unsigned hlitField = 0;    // HLIT - 257
    unsigned hdistField = 0;   // HDIST - 1
    unsigned hclenField = 15;  // HCLEN - 4
    std::vector<std::uint8_t> codeLengthLengths = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};
    // The second value is written only for symbols 16 to 18 and is the field itself: {18, 127} is
    // a run of 11 + 127 = 138 zeros.
    std::vector<std::pair<unsigned, unsigned>> symbols;
};

constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void dynamicHeader(BitWriter& w, bool final, const DynamicHeader& h) {
    blockHeader(w, final, 2);
    w.bits(h.hlitField, 5);
    w.bits(h.hdistField, 5);
    w.bits(h.hclenField, 4);
    // Lengths are sent in kOrder, and those past the announced count are left out. Any symbol used
    // below must have its length among those sent, or the decoder cannot know its code.
    for (unsigned i = 0; i < h.hclenField + 4; ++i) w.bits(h.codeLengthLengths[kOrder[i]], 3);
    // With the default lengths, symbols 0 to 12 get the four-bit codes 0 to 12 and symbols 13 to
    // 18 the five-bit codes 26 to 31.
    auto codes = canonicalCodes(h.codeLengthLengths);
    for (auto [symbol, extra] : h.symbols) {
        w.code(codes[symbol], h.codeLengthLengths[symbol]);
        if (symbol == 16) w.bits(extra, 2);
        if (symbol == 17) w.bits(extra, 3);
        if (symbol == 18) w.bits(extra, 7);
    }
}

// Header symbols that state every length plainly.
DynamicHeader plainHeader(const std::vector<std::uint8_t>& literal, const std::vector<std::uint8_t>& distance) {
    DynamicHeader h;
    // Needs at least 257 literal/length entries and one distance entry, since the fields hold the
    // count less 257 and less 1.
    h.hlitField = static_cast<unsigned>(literal.size() - 257);
    h.hdistField = static_cast<unsigned>(distance.size() - 1);
    // Lengths 0 to 15 are their own code-length symbols, so no runs and no extra bits are needed.
    for (auto l : literal) h.symbols.push_back({l, 0});
    for (auto l : distance) h.symbols.push_back({l, 0});
    return h;
}

// The counts are those the decoder reports. After a positive result they still hold the values
// passed in, and output keeps its full size.
struct RawOutcome {
    int result;
    std::uint32_t produced;
    std::uint32_t consumed;
    Bytes output;
};

RawOutcome runRaw(const Bytes& input, std::uint32_t capacity, bool withOutput = true) {
    RawOutcome o;
    o.output.assign(std::max<std::uint32_t>(capacity, 1), 0);  // never a null buffer
    // Both counts are passed in as limits, room for output and bytes of input, and come back as
    // the amounts produced and consumed.
    o.produced = capacity;
    o.consumed = static_cast<std::uint32_t>(input.size());
    // A null output asks the decoder to count only, which is why a capacity of 0 still needs a
    // real buffer above.
    o.result = inflateRaw(withOutput ? o.output.data() : nullptr, o.produced, input.data(), o.consumed);
    // Trimmed to what was written so it can be compared whole. The minimum keeps the vector from
    // growing if the count exceeds the capacity.
    if (o.result <= 0 && withOutput) o.output.resize(std::min<std::size_t>(o.produced, capacity));
    return o;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every result code on a crafted stream, with the counts it reports.
TEST(InflateRaw, GivesEachResultCodeOnCraftedStreams) {
    struct Case {
        std::string name;
        Bytes stream;
        std::uint32_t capacity;
        int result;
        std::uint32_t produced;  // checked when result <= 0
        std::uint32_t consumed;  // checked when result == 0
        Bytes output;            // checked when result == 0
    };
    std::vector<Case> cases;
    // Expects the whole stream to be consumed, which fits streams that end in their last byte.
    // Cases that alter the bytes after writing them push to the list directly.
    auto add = [&](std::string name, const BitWriter& w, std::uint32_t capacity, int result, std::uint32_t produced = 0,
                   Bytes output = {}) {
        Bytes s = w.bytes();
        auto consumed = static_cast<std::uint32_t>(s.size());
        cases.push_back({std::move(name), s, capacity, result, produced, consumed, std::move(output)});
    };

    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'A');
        fixedLiteral(w, 256);
        add("fixed literal", w, 10, kInflateDone, 1, text("A"));
    }
    {
        BitWriter w;
        // An empty stored block yields no output and must not end decoding, because its final bit
        // is clear.
        storedBlock(w, false, "");
        storedBlock(w, true, "hi");
        add("empty stored block, then data", w, 10, kInflateDone, 2, text("hi"));
    }
    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'z');
        // One literal and a match of 258 copies of it make 259 bytes. The match overlaps its own
        // output.
        fixedLiteral(w, 285);  // length 258
        w.code(0, 5);          // distance 1
        fixedLiteral(w, 256);
        add("distance 1, length 258", w, 300, kInflateDone, 259, Bytes(259, 'z'));
    }
    {
        // A literal/length code of one symbol (end of block, one bit) and a one-code
        // distance code are allowed incomplete codes.
        std::vector<std::uint8_t> literal(257, 0), distance(1, 1);
        // Symbol 256 alone gets the one-bit code 0, so the single bit written below ends the block
        // with nothing produced.
        literal[256] = 1;
        BitWriter w;
        dynamicHeader(w, true, plainHeader(literal, distance));
        w.code(0, 1);
        add("single one-bit codes", w, 10, kInflateDone, 0, {});
    }
    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'A');
        fixedLiteral(w, 256);
        add("output full on a literal", w, 0, kInflateOutputFull);
    }
    {
        BitWriter w;
        // The stored data is complete, so only the capacity, one byte short, can stop this stream.
        storedBlock(w, true, "hi");
        add("output full on a stored block", w, 1, kInflateOutputFull);
    }
    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'z');
        // The output needs 1 + 258 = 259 bytes, one more than the capacity given.
        fixedLiteral(w, 285);
        w.code(0, 5);
        fixedLiteral(w, 256);
        add("output full on a match", w, 258, kInflateOutputFull);
    }
    add("input ended: nothing", BitWriter(), 10, kInflateInputEnded);
    {
        BitWriter w;
        blockHeader(w, true, 0);
        // One byte follows the block header where the length and its complement need four.
        w.byte(5);
        add("input ended: stored header", w, 10, kInflateInputEnded);
    }
    {
        BitWriter w;
        storedBlock(w, true, "hello");
        Bytes s = w.bytes();
        // Leaves the header and length intact but only two of the five data bytes.
        s.resize(s.size() - 3);
        cases.push_back({"input ended: stored data", s, 10, kInflateInputEnded, 0, 0, {}});
    }
    {
        BitWriter w;  // 11 bits: too few left for the 7-bit end-of-block code
        blockHeader(w, true, 1);
        fixedLiteral(w, 'A');
        add("input ended: no end of block", w, 10, kInflateInputEnded);
    }
    {
        BitWriter w;
        blockHeader(w, false, 1);
        // The block ends after 10 bits. The six padding bits of the second byte read as a
        // non-final stored block, whose length fields are then absent.
        fixedLiteral(w, 256);
        add("input ended: no final block", w, 10, kInflateInputEnded);
    }
    {
        BitWriter w;
        blockHeader(w, true, 3);
        add("block type 3", w, 10, kInflateBadBlockType);
    }
    {
        BitWriter w;
        storedBlock(w, true, "hello");
        Bytes s = w.bytes();
        // Byte 0 is the block header and bytes 1 and 2 the length, so this changes the low byte of
        // the complement.
        s[3] ^= 1;
        cases.push_back({"stored length complement", s, 10, kInflateBadStoredLength, 0, 0, {}});
    }
    {
        BitWriter w;
        DynamicHeader h;
        // The field can state up to 288 codes, but only 286 are allowed.
        h.hlitField = 30;  // 287 codes
        dynamicHeader(w, true, h);
        add("287 literal/length codes", w, 10, kInflateTooManyCodes);
    }
    {
        BitWriter w;
        DynamicHeader h;
        h.hdistField = 30;  // 31 codes
        dynamicHeader(w, true, h);
        add("31 distance codes", w, 10, kInflateTooManyCodes);
    }
    {
        BitWriter w;
        DynamicHeader h;
        h.hclenField = 0;  // symbols 16, 17, 18, 0
        h.codeLengthLengths.assign(19, 0);
        // A lone one-bit code is incomplete. The exception made for literal/length and distance
        // codes does not apply to the code-length code.
        h.codeLengthLengths[16] = 1;
        dynamicHeader(w, true, h);
        add("incomplete code-length code", w, 10, kInflateBadCodeLengthCode);
    }
    {
        BitWriter w;
        DynamicHeader h;
        h.hclenField = 0;
        h.codeLengthLengths.assign(19, 0);
        // Three one-bit codes, where one bit can tell only two apart.
        h.codeLengthLengths[16] = h.codeLengthLengths[17] = h.codeLengthLengths[18] = 1;
        dynamicHeader(w, true, h);
        add("over-subscribed code-length code", w, 10, kInflateBadCodeLengthCode);
    }
    {
        BitWriter w;
        DynamicHeader h;
        // Symbol 16 repeats the length before it, and here it comes first.
        h.symbols = {{16, 0}};
        dynamicHeader(w, true, h);
        add("repeat with no previous length", w, 10, kInflateRepeatWithoutLength);
    }
    {
        BitWriter w;
        DynamicHeader h;  // 258 lengths in all; two runs of 138 zeros overrun them
        // 138 + 138 = 276 lengths, where the header announces 257 + 1.
        h.symbols = {{18, 127}, {18, 127}};
        dynamicHeader(w, true, h);
        add("repeat past the lengths", w, 10, kInflateRepeatOverrun);
    }
    {
        std::vector<std::uint8_t> literal(257, 0), distance(1, 1);
        // The single-code exception needs length 1, so these two-bit codes are refused for the
        // half of the code space they leave unused.
        literal[0] = literal[256] = 2;  // two of four two-bit codes
        BitWriter w;
        dynamicHeader(w, true, plainHeader(literal, distance));
        add("incomplete literal/length code", w, 10, kInflateBadLiteralLengths);
    }
    {
        std::vector<std::uint8_t> literal(257, 0), distance(1, 1);
        literal[0] = literal[1] = literal[256] = 1;
        BitWriter w;
        dynamicHeader(w, true, plainHeader(literal, distance));
        add("over-subscribed literal/length code", w, 10, kInflateBadLiteralLengths);
    }
    {
        std::vector<std::uint8_t> literal(257, 0), distance(2, 2);
        // A complete literal/length code that includes 256, so that the distance lengths are what
        // gets refused.
        literal[0] = literal[256] = 1;
        BitWriter w;
        dynamicHeader(w, true, plainHeader(literal, distance));
        add("incomplete distance code", w, 10, kInflateBadDistanceLengths);
    }
    {
        std::vector<std::uint8_t> literal(257, 0), distance(1, 1);
        // The code is complete, so the only thing wrong is that symbol 256 has none.
        literal[0] = literal[1] = 1;
        BitWriter w;
        dynamicHeader(w, true, plainHeader(literal, distance));
        add("no end-of-block code", w, 10, kInflateNoEndOfBlock);
    }
    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'a');
        // The fixed code assigns bits to 286 and 287, but no length belongs to them. The literal
        // before it still counts as produced.
        fixedLiteral(w, 286);
        add("fixed symbol 286", w, 10, kInflateBadCode, 1);
    }
    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'a');
        fixedLiteral(w, 257);
        w.code(30, 5);
        w.bits(0, 10);  // an invalid code is judged once 15 of its bits are read
        add("fixed distance code 30", w, 10, kInflateBadCode, 1);
    }
    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'a');
        fixedLiteral(w, 257);
        // The stream holds 3 + 8 + 7 + 5 = 23 bits plus one of padding. Only 6 bits remain for the
        // distance code, so the input ends before the code can be judged invalid.
        w.code(31, 5);
        add("fixed distance code 31, input ends within 15 bits", w, 10, kInflateInputEnded);
    }
    {
        std::vector<std::uint8_t> literal(257, 0), distance(1, 1);
        literal[256] = 1;
        BitWriter w;
        dynamicHeader(w, true, plainHeader(literal, distance));
        // Symbol 256 has the code 0, so a leading 1 matches nothing. The zeros make up the 15 bits
        // read before the code is refused.
        w.code(1, 1);  // the unused half of a one-bit code
        w.bits(0, 14);
        add("unused pattern of a one-code code", w, 10, kInflateBadCode);
    }
    {
        BitWriter w;  // all code-length code lengths zero: an empty, complete code
        DynamicHeader h;
        h.codeLengthLengths.assign(19, 0);
        dynamicHeader(w, true, h);
        // The header itself is accepted; the failure comes when the first code length is decoded,
        // so 15 bits must be there to read.
        w.bits(0, 15);
        add("empty code-length code", w, 10, kInflateBadCode);
    }
    {
        BitWriter w;
        blockHeader(w, true, 1);
        fixedLiteral(w, 'a');
        fixedLiteral(w, 257);  // length 3
        w.code(1, 5);          // distance 2, one byte produced
        fixedLiteral(w, 256);
        add("distance too far back", w, 10, kInflateDistanceTooFar, 1);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawOutcome o = runRaw(c.stream, c.capacity);
        // Stops the test at the first wrong result, since the counts and output mean nothing
        // without the right one.
        ASSERT_EQ(o.result, c.result);
        if (c.result > 0) {
            EXPECT_EQ(o.produced, c.capacity);  // left as given
            EXPECT_EQ(o.consumed, c.stream.size());
        } else {
            EXPECT_EQ(o.produced, c.produced);
            // After an error only the upper bound of the consumed count is tested here; the
            // comparison with ReferenceInflater checks it exactly.
            EXPECT_LE(o.consumed, c.stream.size());
        }
        if (c.result == kInflateDone) {
            EXPECT_EQ(o.consumed, c.consumed);
            EXPECT_EQ(o.output, c.output);
        }
    }
}

TEST(InflateRaw, CountsWithoutOutputAndStopsAtTheFinalBlock) {
    BitWriter w;
    blockHeader(w, true, 1);
    fixedLiteral(w, 'z');
    fixedLiteral(w, 285);
    w.code(0, 5);
    fixedLiteral(w, 256);
    Bytes stream = w.bytes();
    const auto streamLength = static_cast<std::uint32_t>(stream.size());
    // The consumed count must stop short of these bytes, which shows that decoding ends at the
    // final block and not at the end of the input.
    stream.insert(stream.end(), {0xFF, 0xFF, 0xFF});  // not part of the stream

    RawOutcome counted = runRaw(stream, 1, false);  // capacity is not enforced when counting
    EXPECT_EQ(counted.result, kInflateDone);
    EXPECT_EQ(counted.produced, 259u);
    EXPECT_EQ(counted.consumed, streamLength);

    RawOutcome decoded = runRaw(stream, 259);
    EXPECT_EQ(decoded.result, kInflateDone);
    EXPECT_EQ(decoded.output, Bytes(259, 'z'));
    EXPECT_EQ(decoded.consumed, streamLength);
}

Bytes zlibWrap(const Bytes& deflate, const Bytes& original) {
    Bytes z;
    // Two header bytes and four checksum bytes are added around the stream.
    z.reserve(deflate.size() + 6);
    z.push_back(0x78);
    z.push_back(0x9C);
    for (auto b : deflate) z.push_back(b);
    std::uint32_t a = adler32(original.data(), original.size());
    // The zlib trailer stores the checksum with the high byte first.
    for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<std::uint8_t>(a >> shift));
    return z;
}

Bytes storedStream(const std::string& data) {
    BitWriter w;
    storedBlock(w, true, data);
    return w.bytes();
}

TEST(ZlibWrappers, RefuseBadHeadersLimitsSizesAndChecksums) {
    const Bytes hello = text("hello, world");
    const Bytes good = zlibWrap(storedStream("hello, world"), hello);
    // Read as one big-endian number, the two header bytes must be a multiple of 31. 0x789C is 31 *
    // 996, so 0x789D fails the check, while 0x78BB is 31 * 997 and is refused for its dictionary
    // bit, 0x20.
    auto withHeader = [&](std::uint8_t cmf, std::uint8_t flg) {
        Bytes z = good;
        z[0] = cmf;
        z[1] = flg;
        return z;
    };
    Bytes longer = zlibWrap(storedStream("hello, world"), hello);
    // The checksum stays in the last four bytes, so the extra byte can only be noticed by
    // comparing the consumed count with where the trailer starts.
    longer.insert(longer.end() - 4, 0x00);  // a byte between the stream and its trailer
    Bytes trailing = good;
    trailing.push_back(0x42);  // a byte after the trailer
    Bytes flipped = good;
    flipped.back() ^= 0x01;
    // Removes the four trailer bytes and the last four data bytes, so the stored block itself is
    // cut.
    Bytes truncated(good.begin(), good.end() - 8);
    // The deflate data is whole here; only two of the four checksum bytes remain.
    Bytes noRoomForTrailer(good.begin(), good.end() - 2);

    const std::string shortStream = "short zlib stream";
    const std::string badHeader = "unsupported zlib header or preset dictionary";
    const std::string limit = "zlib expansion exceeds the reader limit";
    const std::string exactSize = "invalid deflate data or expanded size";
    const std::string bounded = "invalid deflate data";
    const std::string beyond = "deflate data expands beyond its recorded size";
    const std::string checksum = "zlib checksum mismatch";
    // The exact flag selects the wrapper. For the exact one size is the expanded size required,
    // for the bounded one the largest size allowed.
    struct Case {
        std::string name;
        Bytes stream;
        bool exact;
        std::uint64_t size;
        std::string error;  // empty: decodes to hello
    } cases[] = {
        {"good exact", good, true, hello.size(), ""},
        {"good bounded", good, false, 100, ""},
        {"five bytes", Bytes(good.begin(), good.begin() + 5), true, 12, shortStream},
        {"five bytes bounded", Bytes(good.begin(), good.begin() + 5), false, 12, shortStream},
        {"preset dictionary", withHeader(0x78, 0xBB), true, 12, badHeader},
        {"method 9", withHeader(0x79, 0x9C), true, 12, badHeader},
        {"window field 8", withHeader(0x88, 0x1C), false, 12, badHeader},
        {"check bits", withHeader(0x78, 0x9D), true, 12, badHeader},
        {"other valid header", withHeader(0x08, 0x1D), true, 12, ""},
        {"exact above 256 MiB", good, true, kZlibReaderLimit + 1, limit},
        {"bounded above 256 MiB", good, false, kZlibReaderLimit + 1, limit},
        {"exact expects more", good, true, hello.size() + 1, exactSize},
        {"exact expects less", good, true, hello.size() - 1, exactSize},
        {"exact with a byte before the trailer", longer, true, hello.size(), exactSize},
        {"exact with a byte after the trailer", trailing, true, hello.size(), exactSize},
        {"bounded ignores bytes after the trailer", trailing, false, 100, ""},
        {"bounded output exactly full", good, false, hello.size(), ""},
        {"bounded output too small", good, false, hello.size() - 1, beyond},
        {"bounded truncated", truncated, false, 100, bounded},
        {"bounded without room for the trailer", noRoomForTrailer, false, 100, bounded},
        {"exact trailer bit", flipped, true, hello.size(), checksum},
        {"bounded trailer bit", flipped, false, 100, checksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        // The lambda fills out by reference, so one call gives both the error text and the decoded
        // bytes.
        std::string error = test::errorOf([&] {
            out = c.exact ? inflateZlibExact(c.stream.data(), c.stream.size(), c.size)
                          : inflateZlibBounded(c.stream.data(), c.stream.size(), c.size);
        });
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(out, hello);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(Adler32, MatchesKnownValues) {
    const Bytes wiki = text("Wikipedia");
    EXPECT_EQ(adler32(wiki.data(), wiki.size()), 0x11E60398u);
    // The checksum of no bytes is 1, because the low sum starts at 1 and the high sum at 0.
    EXPECT_EQ(adler32(nullptr, 0), 1u);
    // Long runs of 0xFF exercise the deferred modulus.
    Bytes ones(100000, 0xFF);
    // Reduces both sums after every byte, the plain definition, to check an implementation that
    // reduces less often.
    std::uint32_t a = 1, b = 0;
    for (auto byte : ones) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(adler32(ones.data(), ones.size()), (b << 16) | a);
    // Passing the checksum of the first 5000 bytes as the start value must give the same result as
    // one pass over all of them.
    EXPECT_EQ(adler32(ones.data() + 5000, ones.size() - 5000, adler32(ones.data(), 5000)), (b << 16) | a);
}

// Streams made by python3's zlib module, at every level and with each block kind.
class ZlibStreams : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one fixture folder and one
    // problem text.
    static void SetUpTestSuite() { folder_ = test::cachedFixtureFolder("make_deflate_fixtures.py", problem_); }
    void SetUp() override {
        // A text starting with "skipped:" skips each test, and any other text fails it. Either way
        // the test body does not run without fixtures.
        if (problem_.rfind("skipped:", 0) == 0) GTEST_SKIP() << problem_;
        ASSERT_TRUE(problem_.empty()) << problem_;
    }

    // Walks a fixture file of 32-bit numbers and length-prefixed blocks. Nothing marks the kind of
    // a field, so a test must read every field of a record in order, even those it does not use.
    struct Reader {
        Bytes data;
        std::size_t at = 0;
        bool done() const { return at >= data.size(); }
        std::uint32_t u32() {
            std::uint32_t v = 0;
            // Copying the bytes avoids an unaligned read, as blocks of any length can put a number
            // at any offset. The value is taken in the byte order of the host.
            std::memcpy(&v, data.data() + at, 4);
            at += 4;
            return v;
        }
        Bytes block() {
            std::uint32_t n = u32();
            Bytes b(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            return b;
        }
    };
    static Reader open(const char* name) {
        Reader r;
        r.data = test::readFileBytes(folder_ / name);
        return r;
    }

    static inline std::filesystem::path folder_;
    static inline std::string problem_;
};

TEST_F(ZlibStreams, DecodeToTheOriginalAtEveryLevelAndStrategy) {
    Reader r = open("streams.bin");
    int count = 0;
    while (!r.done()) {
        // A record is a name, the original data and its zlib stream.
        Bytes nameBytes = r.block();
        std::string name(nameBytes.begin(), nameBytes.end());
        Bytes original = r.block();
        Bytes z = r.block();
        SCOPED_TRACE(name);
        EXPECT_EQ(inflateZlibExact(z.data(), z.size(), original.size()), original);
        // The limit may exceed the real size; the result must still be just the original bytes.
        EXPECT_EQ(inflateZlibBounded(z.data(), z.size(), original.size() + 1000), original);
        // Removes the two-byte zlib header and the four-byte checksum to leave the raw stream, all
        // of which must be consumed.
        Bytes body(z.begin() + 2, z.end() - 4);
        RawOutcome o = runRaw(body, static_cast<std::uint32_t>(original.size()));
        EXPECT_EQ(o.result, kInflateDone);
        EXPECT_EQ(o.consumed, body.size());
        EXPECT_EQ(o.output, original);
        ++count;
    }
    // Keeps an empty or shortened fixture file from passing without testing much.
    EXPECT_GT(count, 100);
}

// Damaged streams: whatever zlib decodes, the decoder decodes identically, and what zlib
// refuses the decoder does not accept.
TEST_F(ZlibStreams, AgreeWithZlibOnDamagedStreams) {
    Reader r = open("mutants.bin");
    int decoded = 0, refused = 0;
    while (!r.done()) {
        Bytes stream = r.block();
        // 1 means zlib decoded the stream, and 2 must match ended input. For other values it is
        // enough that the decoder does not report success.
        std::uint32_t verdict = r.u32();
        // This count and the expected output are compared only for decoded streams, but are read
        // for every record to stay in step.
        std::uint32_t consumed = r.u32();
        Bytes expected = r.block();
        // Decoded streams get exactly their size; the others are only counted (no capacity).
        RawOutcome o = runRaw(stream, static_cast<std::uint32_t>(expected.size()), verdict == 1);
        if (verdict == 1) {
            ASSERT_EQ(o.result, kInflateDone) << "stream of " << stream.size() << " bytes";
            EXPECT_EQ(o.consumed, consumed);
            EXPECT_EQ(o.output, expected);
            ++decoded;
        } else {
            ASSERT_NE(o.result, kInflateDone) << "stream of " << stream.size() << " bytes";
            if (verdict == 2) {
                EXPECT_EQ(o.result, kInflateInputEnded);
            }
            ++refused;
        }
    }
    // Both outcomes must occur often enough for the comparison to mean something.
    EXPECT_GT(decoded, 50);
    EXPECT_GT(refused, 50);
}

// The table-driven decoder against the bit-at-a-time one: the same result, and on 0 and negative
// results the same counts and output, for damaged streams, cut streams and small capacities.
void expectSameAsReference(const Bytes& stream, std::uint32_t capacity, bool withOutput = true) {
    RawOutcome o = runRaw(stream, capacity, withOutput);
    // At least one byte, because a null pointer would switch the reference to counting. The real
    // capacity is passed separately.
    Bytes expected(std::max<std::uint32_t>(capacity, 1), 0);
    test::ReferenceInflater reference(withOutput ? expected.data() : nullptr, capacity, stream.data(), stream.size());
    int result = reference.run();
    // A failure here leaves only this helper, so the calling loop goes on to the next stream.
    ASSERT_EQ(o.result, result) << "stream of " << stream.size() << " bytes, capacity " << capacity;
    if (result > 0) {
        // The decoder leaves both counts as given on a positive result, while the reference
        // reports how far it got, so the two are not compared.
        EXPECT_EQ(o.produced, capacity);
        EXPECT_EQ(o.consumed, stream.size());
        return;
    }
    // Must hold before the outputs are compared, since each is cut to its own count.
    ASSERT_EQ(o.produced, reference.produced());
    EXPECT_EQ(o.consumed, reference.consumed());
    if (withOutput) {
        expected.resize(reference.produced());
        EXPECT_EQ(o.output, expected);
    }
}

TEST_F(ZlibStreams, MatchTheBitSerialDecoderOnDamagedAndCutStreams) {
    Reader mutants = open("mutants.bin");
    // A fixed seed gives the same capacities and cuts on every run, so a failure can be repeated.
    std::mt19937 random(7);
    int count = 0;
    while (!mutants.done()) {
        Bytes stream = mutants.block();
        // Skips the verdict and the consumed count; here the reference decides what is right.
        mutants.u32();
        mutants.u32();
        Bytes decoded = mutants.block();
        // The extra room lets a damaged stream run past its recorded size, so that errors in the
        // data are reached before the output fills.
        expectSameAsReference(stream, static_cast<std::uint32_t>(decoded.size()) + 65536);
        // Capacities around the decoded size reach the output-full paths.
        auto size = static_cast<std::uint32_t>(decoded.size());
        // The test for 0 keeps the unsigned subtraction from wrapping to a huge capacity.
        expectSameAsReference(stream, size > 0 ? size - 1 : 0);
        // The modulus size + 1 covers every capacity from 0 to the full size, and is never zero
        // for an empty output.
        expectSameAsReference(stream, static_cast<std::uint32_t>(random() % (size + 1)));
        // Every sixteenth stream is also run without output, where the capacity of 0 is not
        // enforced.
        if (++count % 16 == 0) expectSameAsReference(stream, 0, false);
    }
    Reader streams = open("streams.bin");
    while (!streams.done()) {
        streams.block();
        Bytes original = streams.block();
        Bytes z = streams.block();
        // The whole record has been read by now, so passing over a large stream keeps the reader
        // in step.
        if (z.size() > 40000) continue;
        Bytes body(z.begin() + 2, z.end() - 4);
        for (int i = 0; i < 8; ++i) {
            // Cuts range from no bytes at all to the whole body, both included. Most end in the
            // middle of a block, where the two decoders must agree on ended input.
            Bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(random() % (body.size() + 1)));
            expectSameAsReference(cut, static_cast<std::uint32_t>(original.size()));
        }
    }
}

}  // namespace
}  // namespace ovl::core
