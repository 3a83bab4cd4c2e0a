// A bit-at-a-time DEFLATE decoder written plainly from RFC 1951 and the decoder's result codes,
// for checking that the table-driven decoder gives the same result, output and counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ovl::test {

// Decodes one raw DEFLATE stream a bit at a time, to serve as a yardstick for another decoder.
// run() reads each block header and hands the block to stored(), fixed() or dynamic(); the last
// two build a literal/length and a distance code and pass them to codes(), which emits literals
// and matches. Zero means success, 1 a full output, 2 ended input, and negative values a bad
// stream. The steps share one input position, bit buffer and output count that nothing resets, so
// call run() once per object and read produced() and consumed() afterwards.
class ReferenceInflater {
public:
    ReferenceInflater(std::uint8_t* out, std::size_t capacity, const std::uint8_t* in, std::size_t length)
        : out_(out), capacity_(capacity), in_(in), length_(length) {}

    int run() {
        try {
            bool last;
            do {
                last = bits(1) != 0;
                unsigned type = bits(2);
                int r = type == 0 ? stored() : type == 1 ? fixed() : type == 2 ? dynamic() : -1;
                if (r != 0) return r;
            } while (!last);
            return 0;
        } catch (const InputEnded&) {
            // Running out of input unwinds from any depth to here, so the block methods need no
            // return value for it.
            return 2;
        }
    }
    std::size_t produced() const { return produced_; }
    // Counts whole bytes fetched, so a last byte used only in part is included.
    std::size_t consumed() const { return position_; }

private:
    struct InputEnded {};
    struct Huffman {
        std::array<std::uint16_t, 16> count{};
        std::array<std::uint16_t, 288> symbol{};
    };

    unsigned bits(unsigned need) {
        std::uint32_t value = bitBuffer_;
        // Bytes are fetched only on demand, so at most 7 bits are left over between calls. With
        // the largest request of 13 bits the value stays well inside 32 bits. A request for 0 bits
        // fetches nothing and returns 0.
        while (bitCount_ < need) {
            if (position_ == length_) throw InputEnded{};
            value |= std::uint32_t(in_[position_++]) << bitCount_;
            bitCount_ += 8;
        }
        bitBuffer_ = value >> need;
        bitCount_ -= need;
        return value & ((1u << need) - 1);
    }

    int stored() {
        // Drops the rest of the current byte. No whole byte is ever held in the buffer, so
        // position_ already points at the length field.
        bitBuffer_ = 0;
        bitCount_ = 0;
        if (length_ - position_ < 4) throw InputEnded{};
        unsigned len = in_[position_] | unsigned(in_[position_ + 1]) << 8;
        unsigned nlen = in_[position_ + 2] | unsigned(in_[position_ + 3]) << 8;
        position_ += 4;
        if (nlen != (~len & 0xFFFF)) return -2;
        // Input is checked before capacity, so a block that is both cut short and too large
        // reports ended input.
        if (length_ - position_ < len) throw InputEnded{};
        if (out_ != nullptr) {
            if (capacity_ - produced_ < len) return 1;
            for (unsigned i = 0; i < len; ++i) out_[produced_ + i] = in_[position_ + i];
        }
        produced_ += len;
        position_ += len;
        return 0;
    }

    int decode(const Huffman& h) {
        // Within one length, canonical codes are consecutive: first is the lowest code of this
        // length and index the number of shorter codes. Fixed 'A' is 0x71 in 8 bits: at length 7
        // code is 56, past the 24 codes there; at length 8 first is 48 and index 24, so symbol[24
        // + 113 - 48] is entry 89, which holds 65.
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            code |= static_cast<int>(bits(1));
            int count = h.count[len];
            if (code - count < first) return h.symbol[static_cast<std::size_t>(index + (code - first))];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return -10;
    }

    static int construct(Huffman& h, const std::uint8_t* lengths, unsigned n) {
        h.count.fill(0);
        for (unsigned s = 0; s < n; ++s) ++h.count[lengths[s]];
        // A code with no symbols passes as complete; the first decode() with it then fails after
        // 15 bits.
        if (h.count[0] == n) return 0;
        // Counts unused codes, doubling at each length. Lengths 1, 2, 2 leave 1, then 0: complete.
        // Negative is over-subscribed, positive incomplete.
        int left = 1;
        for (unsigned len = 1; len <= 15; ++len) {
            left <<= 1;
            left -= h.count[len];
            if (left < 0) return left;
        }
        std::array<std::uint16_t, 16> offs{};
        for (unsigned len = 1; len < 15; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
        for (unsigned s = 0; s < n; ++s) {
            if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
        }
        return left;
    }

    int codes(const Huffman& lencode, const Huffman& distcode) {
        static const std::uint16_t lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const std::uint8_t lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const std::uint16_t dbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const std::uint8_t dext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            int symbol = decode(lencode);
            if (symbol < 0) return symbol;
            if (symbol < 256) {
                if (out_ != nullptr) {
                    if (produced_ == capacity_) return 1;
                    out_[produced_] = static_cast<std::uint8_t>(symbol);
                }
                ++produced_;
            } else if (symbol == 256) {
                return 0;
            } else {
                symbol -= 257;
                if (symbol >= 29) return -10;
                std::size_t len = lbase[symbol] + bits(lext[symbol]);
                symbol = decode(distcode);
                if (symbol < 0) return symbol;
                std::size_t dist = dbase[symbol] + bits(dext[symbol]);
                // Tested before capacity, and against the running count, so it also works when no
                // output is written.
                if (dist > produced_) return -11;
                if (out_ != nullptr) {
                    if (capacity_ - produced_ < len) return 1;
                    // Copies forward one byte at a time because source and target may overlap:
                    // distance 1 repeats the last byte len times.
                    for (std::size_t i = 0; i < len; ++i) out_[produced_ + i] = out_[produced_ + i - dist];
                }
                produced_ += len;
            }
        }
    }

    int fixed() {
        std::array<std::uint8_t, 288> lengths{};
        Huffman lencode, distcode;
        for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        construct(lencode, lengths.data(), 288);
        // Only 30 of the 32 five-bit codes are assigned, so the code is incomplete by design and
        // the result is ignored. Codes 30 and 31 make decode() fail.
        for (unsigned s = 0; s < 30; ++s) lengths[s] = 5;
        construct(distcode, lengths.data(), 30);
        return codes(lencode, distcode);
    }

    int dynamic() {
        static const std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        // Room for 286 + 30 lengths. The first 19 entries hold the code-length code first; they
        // are overwritten later, since at least 258 lengths follow.
        std::array<std::uint8_t, 316> lengths{};
        unsigned nlen = bits(5) + 257;
        unsigned ndist = bits(5) + 1;
        unsigned ncode = bits(4) + 4;
        if (nlen > 286 || ndist > 30) return -3;
        for (unsigned i = 0; i < ncode; ++i) lengths[order[i]] = static_cast<std::uint8_t>(bits(3));
        Huffman lencode, distcode;
        if (construct(lencode, lengths.data(), 19) != 0) return -4;
        unsigned index = 0;
        while (index < nlen + ndist) {
            int symbol = decode(lencode);
            if (symbol < 0) return symbol;
            if (symbol < 16) {
                lengths[index++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t len = 0;
            unsigned times;
            if (symbol == 16) {
                if (index == 0) return -5;
                len = lengths[index - 1];
                times = 3 + bits(2);
            } else if (symbol == 17) {
                times = 3 + bits(3);
            } else {
                times = 11 + bits(7);
            }
            // A run may cross from the literal/length lengths into the distance lengths, but not
            // past their total.
            if (index + times > nlen + ndist) return -6;
            while (times-- > 0) lengths[index++] = len;
        }
        if (lengths[256] == 0) return -9;
        int err = construct(lencode, lengths.data(), nlen);
        // An incomplete code is allowed only if every used symbol has length 1, which means a
        // single one-bit code.
        if (err < 0 || (err > 0 && nlen != unsigned(lencode.count[0]) + lencode.count[1])) return -7;
        err = construct(distcode, lengths.data() + nlen, ndist);
        if (err < 0 || (err > 0 && ndist != unsigned(distcode.count[0]) + distcode.count[1])) return -8;
        return codes(lencode, distcode);
    }

    std::uint8_t* out_;
    std::size_t capacity_;
    std::size_t produced_ = 0;
    const std::uint8_t* in_;
    std::size_t length_;
    std::size_t position_ = 0;
    std::uint32_t bitBuffer_ = 0;
    unsigned bitCount_ = 0;
};

}  // namespace ovl::test
