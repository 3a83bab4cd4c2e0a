/*
 * Keeps two sums in one 32-bit word: the bytes in the low half, the successive values of that sum
 * in the high half. Long input is cut into runs so the costly modulus is taken once per run.
 */
#include "core/adler32.h"

namespace ovl::core {
namespace {

constexpr std::uint32_t kModulus = 65521;
// The largest run of bytes whose sums cannot overflow 32 bits before the modulus is taken.
constexpr std::size_t kRun = 5552;

}  // namespace

std::uint32_t adler32(const std::uint8_t* data, std::size_t length, std::uint32_t adler) {
    std::uint32_t a = adler & 0xFFFF;
    std::uint32_t b = adler >> 16;
    while (length > 0) {
        std::size_t run = length < kRun ? length : kRun;
        length -= run;
        while (run >= 8) {
            a += data[0];
            b += a;
            a += data[1];
            b += a;
            a += data[2];
            b += a;
            a += data[3];
            b += a;
            a += data[4];
            b += a;
            a += data[5];
            b += a;
            a += data[6];
            b += a;
            a += data[7];
            b += a;
            data += 8;
            run -= 8;
        }
        while (run-- > 0) {
            a += *data++;
            b += a;
        }
        a %= kModulus;
        b %= kModulus;
    }
    // One byte of 97 from the initial 1 gives a = 98 and b = 98, hence 0x00620062.
    return (b << 16) | a;
}

}  // namespace ovl::core
