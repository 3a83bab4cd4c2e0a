// Sixteen bytes of a text at a time, for the scans that look at every byte of names and paths:
// the last block of a text is padded with zeros, and a mask tells which of its bytes are the
// text's own.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace ovl::core {

// The sixteen bytes of `text` from `at` on (`at` inside the text); `valid` gets bit i set for
// each byte i that lies inside the text.
inline __m128i loadByteBlock(std::string_view text, std::size_t at, unsigned& valid) {
    const std::size_t count = std::min<std::size_t>(16, text.size() - at);
    valid = count < 16 ? (1u << count) - 1 : 0xFFFFu;
    if (count == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    char padded[16] = {};
    std::memcpy(padded, text.data() + at, count);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
}

// The bytes of the block equal to `c`, one bit each.
inline unsigned byteBlockMatches(__m128i block, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}

}  // namespace ovl::core

#endif
