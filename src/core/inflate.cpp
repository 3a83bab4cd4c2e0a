#include "core/inflate.h"

#include <array>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/tool_error.h"
#include "core/adler32.h"

namespace ovl::core {
namespace {

// The decoder is table-driven: a code is found with one lookup of the next bits (two for long
// codes, through a subtable). It gives the same results, in the same order, as decoding one bit
// at a time, including which fault wins when the input also runs out: an invalid code is only
// reported once 15 bits of it have been read, as a bit-serial decoder would.

constexpr unsigned kMaxBits = 15;
constexpr unsigned kMaxLiteralCodes = 286;
constexpr unsigned kMaxDistanceCodes = 30;
constexpr unsigned kCodeLengthCodes = 19;
constexpr unsigned kFixedLiteralCodes = 288;

constexpr unsigned kLiteralBits = 10;  // primary index width of the literal/length table
constexpr unsigned kDistanceBits = 8;
constexpr unsigned kCodeLengthBits = 7;

// Room for the primary table and every subtable any code can need (a subtable per primary
// entry at most, each of at most 2^(15 - primary bits) entries, never more than one per symbol).
constexpr std::size_t kLiteralTableSize = (1u << kLiteralBits) + kMaxLiteralCodes * (1u << (kMaxBits - kLiteralBits));
constexpr std::size_t kDistanceTableSize =
    (1u << kDistanceBits) + kMaxDistanceCodes * (1u << (kMaxBits - kDistanceBits));
constexpr std::size_t kCodeLengthTableSize = 1u << kCodeLengthBits;

// Table entry: bits 0-3 code length, 4-7 subtable index width (links), 8-11 extra bits,
// 12-15 kind, 16-31 value (literal byte, base length or distance, symbol, subtable start).
enum Kind : std::uint32_t {
    kBase = 0,  // length or distance base with extra bits; code-length symbol
    kLiteral = 1,
    kLink = 2,  // the code continues in a subtable
    kEndOfBlock = 3,
    kInvalidCode = 4,    // no code has these bits
    kInvalidSymbol = 5,  // literal/length symbols 286 and 287
};

constexpr std::uint32_t makeEntry(Kind kind, std::uint32_t value, std::uint32_t codeLength, std::uint32_t extra = 0,
                                  std::uint32_t linkBits = 0) {
    return value << 16 | std::uint32_t(kind) << 12 | extra << 8 | linkBits << 4 | codeLength;
}
inline std::uint32_t entryKind(std::uint32_t e) { return (e >> 12) & 0xF; }
inline unsigned entryLength(std::uint32_t e) { return e & 0xF; }
inline unsigned entryExtra(std::uint32_t e) { return (e >> 8) & 0xF; }
inline unsigned entryLinkBits(std::uint32_t e) { return (e >> 4) & 0xF; }
inline std::uint32_t entryValue(std::uint32_t e) { return e >> 16; }

constexpr std::uint32_t kInvalidEntry = makeEntry(kInvalidCode, 0, 0);

// RFC 1951 section 3.2.5 and 3.2.7.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

std::uint32_t literalEntry(unsigned symbol, unsigned length) {
    if (symbol < 256) return makeEntry(kLiteral, symbol, length);
    if (symbol == 256) return makeEntry(kEndOfBlock, 0, length);
    if (symbol < 286) {
        return makeEntry(kBase, kLengthBase[symbol - 257], length, kLengthExtra[symbol - 257]);
    }
    return makeEntry(kInvalidSymbol, 0, length);
}
std::uint32_t distanceEntry(unsigned symbol, unsigned length) {
    return makeEntry(kBase, kDistanceBase[symbol], length, kDistanceExtra[symbol]);
}
std::uint32_t symbolEntry(unsigned symbol, unsigned length) { return makeEntry(kBase, symbol, length); }

using CodeCounts = std::array<std::uint16_t, kMaxBits + 1>;

// Counts the codes of each length. Returns 0 for a complete code (all lengths zero counts as a
// complete empty code), a positive number for an incomplete one, a negative one when the
// lengths over-subscribe the code space.
int checkCode(const std::uint8_t* lengths, unsigned n, CodeCounts& count) {
    count.fill(0);
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    if (count[0] == n) return 0;
    int left = 1;
    for (unsigned length = 1; length <= kMaxBits; ++length) {
        left <<= 1;
        left -= count[length];
        if (left < 0) return left;
    }
    return left;
}

unsigned reverseBits(unsigned code, unsigned length) {
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; ++i) {
        reversed = (reversed << 1) | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// Fills a lookup table for a code that checkCode did not find over-subscribed. Bit patterns
// that no code owns get kInvalidEntry. Returns nothing: the table sizes above always suffice.
template <typename EntryOf>
void buildTable(std::uint32_t* table, unsigned primaryBits, const std::uint8_t* lengths, unsigned n,
                const CodeCounts& count, EntryOf entryOf) {
    const unsigned primarySize = 1u << primaryBits;
    const unsigned primaryMask = primarySize - 1;
    for (unsigned i = 0; i < primarySize; ++i) table[i] = kInvalidEntry;

    std::array<unsigned, kMaxBits + 2> next{};
    unsigned code = 0;
    for (unsigned length = 1; length <= kMaxBits; ++length) {
        code = (code + (length == 1 ? 0u : count[length - 1])) << 1;
        next[length] = code;
    }
    // Reversed codes and, per primary prefix, the longest code that continues past it.
    std::array<std::uint16_t, kFixedLiteralCodes> reversed{};
    std::array<std::uint8_t, 1u << kLiteralBits> longest{};
    for (unsigned symbol = 0; symbol < n; ++symbol) {
        unsigned length = lengths[symbol];
        if (length == 0) continue;
        unsigned r = reverseBits(next[length]++, length);
        reversed[symbol] = static_cast<std::uint16_t>(r);
        if (length > primaryBits) {
            auto& l = longest[r & primaryMask];
            if (length > l) l = static_cast<std::uint8_t>(length);
        }
    }
    unsigned used = primarySize;
    for (unsigned symbol = 0; symbol < n; ++symbol) {
        unsigned length = lengths[symbol];
        if (length == 0) continue;
        unsigned r = reversed[symbol];
        std::uint32_t entry = entryOf(symbol, length);
        if (length <= primaryBits) {
            for (unsigned i = r; i < primarySize; i += 1u << length) table[i] = entry;
            continue;
        }
        unsigned prefix = r & primaryMask;
        if (entryKind(table[prefix]) != kLink) {
            unsigned subBits = longest[prefix] - primaryBits;
            table[prefix] = makeEntry(kLink, used, primaryBits, 0, subBits);
            for (unsigned i = 0; i < (1u << subBits); ++i) table[used + i] = kInvalidEntry;
            used += 1u << subBits;
        }
        std::uint32_t link = table[prefix];
        std::uint32_t* sub = table + entryValue(link);
        unsigned subSize = 1u << entryLinkBits(link);
        for (unsigned i = r >> primaryBits; i < subSize; i += 1u << (length - primaryBits)) {
            sub[i] = entry;
        }
    }
}

struct FixedTables {
    std::array<std::uint32_t, 1u << kLiteralBits> literal;
    std::array<std::uint32_t, 1u << kDistanceBits> distance;
};

FixedTables buildFixedTables() {
    FixedTables t{};
    std::array<std::uint8_t, kFixedLiteralCodes> lengths{};
    for (unsigned s = 0; s < 144; ++s) lengths[s] = 8;
    for (unsigned s = 144; s < 256; ++s) lengths[s] = 9;
    for (unsigned s = 256; s < 280; ++s) lengths[s] = 7;
    for (unsigned s = 280; s < 288; ++s) lengths[s] = 8;
    CodeCounts count;
    checkCode(lengths.data(), kFixedLiteralCodes, count);
    buildTable(t.literal.data(), kLiteralBits, lengths.data(), kFixedLiteralCodes, count, literalEntry);
    // Thirty distance codes of five bits: the two unused patterns are invalid codes.
    lengths.fill(0);
    for (unsigned s = 0; s < kMaxDistanceCodes; ++s) lengths[s] = 5;
    checkCode(lengths.data(), kMaxDistanceCodes, count);
    buildTable(t.distance.data(), kDistanceBits, lengths.data(), kMaxDistanceCodes, count, distanceEntry);
    return t;
}

// Built on the first fixed block and never changed afterwards (thread-safe initialisation).
const FixedTables& fixedTables() {
    static const FixedTables tables = buildFixedTables();
    return tables;
}

inline std::uint64_t loadLittle64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline std::uint64_t lowBits(unsigned n) { return (std::uint64_t(1) << n) - 1; }

// Output room the fast loop needs for one step: two literals, or a literal and a longest match,
// plus the bytes that whole-word copies may write past the end of a match.
constexpr std::size_t kFastOutputRoom = 320;
// Input the fast loop needs: two eight-byte refills, so that no step can run out of bits.
constexpr std::size_t kFastInputRoom = 16;

class Inflater {
public:
    Inflater(std::uint8_t* out, std::size_t capacity, const std::uint8_t* in, std::size_t length)
        : out_(out), capacity_(capacity), in_(in), length_(length) {}

    int run() {
        bool last = false;
        do {
            std::uint32_t header = bits(3);
            if (overrun()) return kInflateInputEnded;
            last = (header & 1) != 0;
            int result;
            switch (header >> 1) {
                case 0:
                    result = stored();
                    break;
                case 1:
                    result = codes(fixedTables().literal.data(), fixedTables().distance.data());
                    break;
                case 2:
                    result = dynamic();
                    break;
                default:
                    result = kInflateBadBlockType;
                    break;
            }
            if (result != kInflateDone) return result;
        } while (!last);
        return kInflateDone;
    }

    std::size_t produced() const { return produced_; }
    std::size_t consumed() const { return position_ - count_ / 8; }

private:
    // Bit reader. Past the end of the input it feeds zero bits and keeps counting, so that a
    // step can finish and then be judged: it ran out of input when it used any of those bits.
    void refill() {
        while (count_ <= 48) {
            std::uint64_t byte = position_ < length_ ? in_[position_] : 0;
            buffer_ |= byte << count_;
            ++position_;
            count_ += 8;
        }
    }
    // Only when position_ + 8 <= length_. Leaves 56 to 63 bits; the bits above count_ are the
    // true following input bits, so later refills may OR the same bytes in again.
    void refillFast() {
        buffer_ |= loadLittle64(in_ + position_) << count_;
        position_ += (63 - count_) >> 3;
        count_ |= 56;
    }
    bool overrun() const { return position_ > length_ && (position_ - length_) * 8 > count_; }
    void drop(unsigned n) {
        buffer_ >>= n;
        count_ -= n;
    }
    std::uint32_t bits(unsigned n) {
        refill();
        auto v = static_cast<std::uint32_t>(buffer_ & lowBits(n));
        drop(n);
        return v;
    }
    // Looks up the next code; consumes its bits (15 for an invalid code) and returns its entry.
    std::uint32_t decode(const std::uint32_t* table, unsigned primaryBits) {
        refill();
        std::uint32_t e = lookup(table, primaryBits);
        drop(entryKind(e) == kInvalidCode ? kMaxBits : entryLength(e));
        return e;
    }
    std::uint32_t lookup(const std::uint32_t* table, unsigned primaryBits) const {
        std::uint32_t e = table[buffer_ & lowBits(primaryBits)];
        if (entryKind(e) == kLink) {
            e = table[entryValue(e) + ((buffer_ >> primaryBits) & lowBits(entryLinkBits(e)))];
        }
        return e;
    }

    int stored() {
        drop(count_ & 7);
        position_ -= count_ / 8;
        buffer_ = 0;
        count_ = 0;
        if (length_ - position_ < 4) return kInflateInputEnded;
        unsigned len = in_[position_] | unsigned(in_[position_ + 1]) << 8;
        unsigned complement = in_[position_ + 2] | unsigned(in_[position_ + 3]) << 8;
        position_ += 4;
        if (complement != (~len & 0xFFFF)) return kInflateBadStoredLength;
        if (length_ - position_ < len) return kInflateInputEnded;
        if (out_ != nullptr) {
            if (capacity_ - produced_ < len) return kInflateOutputFull;
            if (len > 0) std::memcpy(out_ + produced_, in_ + position_, len);
        }
        produced_ += len;
        position_ += len;
        return kInflateDone;
    }

    int dynamic() {
        unsigned nlen = bits(5) + 257;
        unsigned ndist = bits(5) + 1;
        unsigned ncode = bits(4) + 4;
        if (overrun()) return kInflateInputEnded;
        if (nlen > kMaxLiteralCodes || ndist > kMaxDistanceCodes) return kInflateTooManyCodes;

        std::array<std::uint8_t, kMaxLiteralCodes + kMaxDistanceCodes> lengths{};
        for (unsigned i = 0; i < ncode; ++i) {
            lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
        }
        if (overrun()) return kInflateInputEnded;
        CodeCounts count;
        if (checkCode(lengths.data(), kCodeLengthCodes, count) != 0) return kInflateBadCodeLengthCode;
        std::array<std::uint32_t, kCodeLengthTableSize> lengthTable;
        buildTable(lengthTable.data(), kCodeLengthBits, lengths.data(), kCodeLengthCodes, count, symbolEntry);

        unsigned index = 0;
        const unsigned total = nlen + ndist;
        while (index < total) {
            std::uint32_t e = decode(lengthTable.data(), kCodeLengthBits);
            if (overrun()) return kInflateInputEnded;
            if (entryKind(e) == kInvalidCode) return kInflateBadCode;
            unsigned symbol = entryValue(e);
            if (symbol < 16) {
                lengths[index++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t repeated = 0;
            unsigned times;
            if (symbol == 16) {
                if (index == 0) return kInflateRepeatWithoutLength;
                repeated = lengths[index - 1];
                times = 3 + bits(2);
            } else if (symbol == 17) {
                times = 3 + bits(3);
            } else {
                times = 11 + bits(7);
            }
            if (overrun()) return kInflateInputEnded;
            if (index + times > total) return kInflateRepeatOverrun;
            while (times-- > 0) lengths[index++] = repeated;
        }
        if (lengths[256] == 0) return kInflateNoEndOfBlock;

        // An incomplete code is allowed only as a single code of length one.
        int left = checkCode(lengths.data(), nlen, count);
        if (left < 0 || (left > 0 && nlen != unsigned(count[0]) + count[1])) {
            return kInflateBadLiteralLengths;
        }
        std::array<std::uint32_t, kLiteralTableSize> literalTable;
        buildTable(literalTable.data(), kLiteralBits, lengths.data(), nlen, count, literalEntry);
        left = checkCode(lengths.data() + nlen, ndist, count);
        if (left < 0 || (left > 0 && ndist != unsigned(count[0]) + count[1])) {
            return kInflateBadDistanceLengths;
        }
        std::array<std::uint32_t, kDistanceTableSize> distanceTable;
        buildTable(distanceTable.data(), kDistanceBits, lengths.data() + nlen, ndist, count, distanceEntry);
        return codes(literalTable.data(), distanceTable.data());
    }

    // Copies a match whose whole span, plus kFastOutputRoom slack, fits in the output.
    static void copyMatchFast(std::uint8_t* d, std::size_t distance, unsigned len) {
        const std::uint8_t* s = d - distance;
        std::uint8_t* end = d + len;
        if (distance >= 16) {
            do {
                std::memcpy(d, s, 16);
                d += 16;
                s += 16;
            } while (d < end);
        } else if (distance >= 8) {
            do {
                std::memcpy(d, s, 8);
                d += 8;
                s += 8;
            } while (d < end);
        } else if (distance == 1) {
            std::memset(d, *s, len);
        } else {
            // Short period: lay the pattern out once, then copy it in growing whole periods.
            while (d < end) *d++ = *s++;
        }
    }

    int codes(const std::uint32_t* literal, const std::uint32_t* distance) {
        for (;;) {
            while (out_ != nullptr && position_ + kFastInputRoom <= length_ &&
                   capacity_ - produced_ >= kFastOutputRoom) {
                refillFast();
                std::uint32_t e = lookup(literal, kLiteralBits);
                if (entryKind(e) == kLiteral) {
                    drop(entryLength(e));
                    out_[produced_++] = static_cast<std::uint8_t>(entryValue(e));
                    e = lookup(literal, kLiteralBits);
                    if (entryKind(e) == kLiteral) {
                        drop(entryLength(e));
                        out_[produced_++] = static_cast<std::uint8_t>(entryValue(e));
                        continue;
                    }
                    refillFast();
                }
                if (entryKind(e) == kBase) {
                    drop(entryLength(e));
                    unsigned extra = entryExtra(e);
                    auto len = static_cast<unsigned>(entryValue(e) + (buffer_ & lowBits(extra)));
                    drop(extra);
                    std::uint32_t d = lookup(distance, kDistanceBits);
                    if (entryKind(d) == kInvalidCode) {
                        drop(kMaxBits);
                        return kInflateBadCode;
                    }
                    drop(entryLength(d));
                    extra = entryExtra(d);
                    std::size_t dist = entryValue(d) + (buffer_ & lowBits(extra));
                    drop(extra);
                    if (dist > produced_) return kInflateDistanceTooFar;
                    copyMatchFast(out_ + produced_, dist, len);
                    produced_ += len;
                    continue;
                }
                if (entryKind(e) == kEndOfBlock) {
                    drop(entryLength(e));
                    return kInflateDone;
                }
                drop(entryKind(e) == kInvalidCode ? kMaxBits : entryLength(e));
                return kInflateBadCode;
            }

            // Near either end: one step at a time, checking input and output before each effect.
            std::uint32_t e = decode(literal, kLiteralBits);
            if (overrun()) return kInflateInputEnded;
            switch (entryKind(e)) {
                case kLiteral:
                    if (out_ != nullptr) {
                        if (produced_ == capacity_) return kInflateOutputFull;
                        out_[produced_] = static_cast<std::uint8_t>(entryValue(e));
                    }
                    ++produced_;
                    continue;
                case kEndOfBlock:
                    return kInflateDone;
                case kBase:
                    break;
                default:
                    return kInflateBadCode;
            }
            unsigned len = entryValue(e) + bits(entryExtra(e));
            if (overrun()) return kInflateInputEnded;
            std::uint32_t d = decode(distance, kDistanceBits);
            if (overrun()) return kInflateInputEnded;
            if (entryKind(d) == kInvalidCode) return kInflateBadCode;
            std::size_t dist = entryValue(d) + bits(entryExtra(d));
            if (overrun()) return kInflateInputEnded;
            if (dist > produced_) return kInflateDistanceTooFar;
            if (out_ != nullptr) {
                if (capacity_ - produced_ < len) return kInflateOutputFull;
                std::uint8_t* to = out_ + produced_;
                const std::uint8_t* from = to - dist;
                for (unsigned i = 0; i < len; ++i) to[i] = from[i];
            }
            produced_ += len;
        }
    }

    std::uint8_t* out_;
    std::size_t capacity_;
    std::size_t produced_ = 0;
    const std::uint8_t* in_;
    std::size_t length_;
    std::size_t position_ = 0;  // next input byte to load; may pass length_ (zero bits)
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;  // bits held in buffer_
};

std::mutex& decoderMutex() {
    static std::mutex mutex;
    return mutex;
}

std::uint32_t readBig32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

int inflateRaw(std::uint8_t* output, std::uint32_t& outputLength, const std::uint8_t* input,
               std::uint32_t& inputLength) {
    Inflater inflater(output, outputLength, input, inputLength);
    int result = inflater.run();
    if (result <= 0) {
        outputLength = static_cast<std::uint32_t>(inflater.produced());
        inputLength = static_cast<std::uint32_t>(inflater.consumed());
    }
    return result;
}

void checkZlibHeader(const std::uint8_t* data, std::size_t length) {
    if (length < 6) throw ToolError("short zlib stream");
    unsigned cmf = data[0];
    unsigned flg = data[1];
    if ((cmf & 0x0F) != 8 || cmf >= 0x80 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
        throw ToolError("unsupported zlib header or preset dictionary");
    }
}

std::vector<std::uint8_t> inflateZlibExact(const std::uint8_t* data, std::size_t length, std::uint64_t expectedSize) {
    checkZlibHeader(data, length);
    if (expectedSize > kZlibReaderLimit) throw ToolError("zlib expansion exceeds the reader limit");
    std::vector<std::uint8_t> output(static_cast<std::size_t>(expectedSize));
    // A stream longer than the decoder's 32-bit input count cannot be judged exactly.
    if (length - 6 > UINT32_MAX) throw ToolError("invalid deflate data or expanded size");
    std::uint32_t produced = static_cast<std::uint32_t>(expectedSize);
    std::uint32_t consumed = static_cast<std::uint32_t>(length - 6);
    int result;
    {
        std::lock_guard<std::mutex> lock(decoderMutex());
        result = inflateRaw(output.data(), produced, data + 2, consumed);
    }
    if (result != kInflateDone || produced != expectedSize || consumed != length - 6) {
        throw ToolError("invalid deflate data or expanded size");
    }
    if (adler32(output.data(), output.size()) != readBig32(data + length - 4)) {
        throw ToolError("zlib checksum mismatch");
    }
    return output;
}

std::vector<std::uint8_t> inflateZlibBounded(const std::uint8_t* data, std::size_t length, std::uint64_t maxSize) {
    checkZlibHeader(data, length);
    if (maxSize > kZlibReaderLimit) throw ToolError("zlib expansion exceeds the reader limit");
    std::vector<std::uint8_t> output(static_cast<std::size_t>(maxSize));
    // Bytes after the stream are ignored, so an input beyond the 32-bit count is cut there.
    std::size_t available = length - 2;
    if (available > UINT32_MAX) available = UINT32_MAX;
    std::uint32_t produced = static_cast<std::uint32_t>(maxSize);
    std::uint32_t consumed = static_cast<std::uint32_t>(available);
    int result;
    {
        std::lock_guard<std::mutex> lock(decoderMutex());
        result = inflateRaw(output.data(), produced, data + 2, consumed);
    }
    if (result == kInflateOutputFull) throw ToolError("deflate data expands beyond its recorded size");
    if (result != kInflateDone || consumed > length - 6) throw ToolError("invalid deflate data");
    output.resize(produced);
    if (adler32(output.data(), output.size()) != readBig32(data + 2 + consumed)) {
        throw ToolError("zlib checksum mismatch");
    }
    return output;
}

}  // namespace ovl::core
