#include "fs/entry_name.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/byte_block.h"
#include "core/text.h"

namespace ovl::fs {
namespace {

// Control characters, DEL, the separators and the characters Windows refuses in names.
constexpr std::array<bool, 256> kRefusedByte = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
    table[0x7F] = true;
    for (const char c : std::string_view("/\\:*?\"<>|")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

constexpr std::uint32_t threeLetterKey(char a, char b, char c) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16;
}

// Whether the name starts with one of the three letters every device name starts with: most
// names are done here, without a call.
inline bool mayBeDeviceStem(std::string_view name) {
    if (name.size() < 3) return false;
    // Setting bit 5 lower-cases a letter; the only other byte it turns into a lower-case letter
    // is that letter's upper case, so against keys of letters the comparison is exact.
    const std::uint32_t start = threeLetterKey(name[0], name[1], name[2]) | 0x202020u;
    return start == threeLetterKey('c', 'o', 'n') || start == threeLetterKey('p', 'r', 'n') ||
           start == threeLetterKey('a', 'u', 'x') || start == threeLetterKey('n', 'u', 'l') ||
           start == threeLetterKey('c', 'o', 'm') || start == threeLetterKey('l', 'p', 't');
}

bool isDeviceStem(std::string_view name) {
    if (!mayBeDeviceStem(name)) return false;
    std::string_view raw = name.substr(0, name.find('.'));
    while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
    // The longest device stem is "conout$": longer ones are done without a copy.
    char lowered[7];
    if (raw.size() > sizeof lowered) return false;
    std::transform(raw.begin(), raw.end(), lowered, core::lowerAsciiLetter);
    const std::string_view s(lowered, raw.size());
    if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$") return true;
    if (s.size() < 4 || (s.substr(0, 3) != "com" && s.substr(0, 3) != "lpt")) return false;
    if (s.size() == 4) return s[3] >= '0' && s[3] <= '9';
    if (s.size() != 5) return false;
    // Superscript one, two and three (U+00B9, U+00B2, U+00B3).
    const std::string_view digit = s.substr(3);
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The rules of a name other than its bytes: its length, the dot names, its last byte and the
// device names.
bool hasSafeShape(std::string_view name) {
    if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
    if (name == "." || name == "..") return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    return !mayBeDeviceStem(name) || !isDeviceStem(name);
}

// Whether the text holds a byte that the byte rules look at closer: one kRefusedByte marks (but
// '/' only when `slashRefused`) or the first byte of a UTF-8 control; the sixteen-byte scan, used
// where the processor allows, also counts ';' and '=', which share a range with refused
// characters. Names are mostly free of them, and then need no byte-by-byte pass.
bool holdsSuspectByte(std::string_view text, bool slashRefused) {
#if defined(__SSE2__)
    const auto equal = [](__m128i block, int c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(c))); };
    // Unsigned x <= limit, as max(x, limit) == limit.
    const auto atMost = [](__m128i block, int limit) {
        const __m128i bound = _mm_set1_epi8(static_cast<char>(limit));
        return _mm_cmpeq_epi8(_mm_max_epu8(block, bound), bound);
    };
    for (std::size_t at = 0; at < text.size(); at += 16) {
        unsigned valid = 0;
        const __m128i block = core::loadByteBlock(text, at, valid);
        __m128i suspect = _mm_or_si128(atMost(block, 0x1F), equal(block, 0x7F));
        // ':' ';' '<' '=' '>' '?' together: 0x3A to 0x3F.
        suspect = _mm_or_si128(suspect, atMost(_mm_sub_epi8(block, _mm_set1_epi8(0x3A)), 5));
        // '"', '*', '\\', '|' and the first bytes of the UTF-8 controls.
        for (const int c : {0x22, 0x2A, 0x5C, 0x7C, 0xC2, 0xD8, 0xE2}) suspect = _mm_or_si128(suspect, equal(block, c));
        if (slashRefused) suspect = _mm_or_si128(suspect, equal(block, '/'));
        if ((static_cast<unsigned>(_mm_movemask_epi8(suspect)) & valid) != 0) return true;
    }
    return false;
#else
    return std::any_of(text.begin(), text.end(), [slashRefused](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (kRefusedByte[byte] && (slashRefused || c != '/')) || byte == 0xC2 || byte == 0xD8 || byte == 0xE2;
    });
#endif
}

// Whether a byte of the name is refused or starts a UTF-8 control, byte by byte.
bool holdsRefusedByte(std::string_view name) {
    const bool* refused = kRefusedByte.data();
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name.data()[at]);
        if (refused[c]) return true;
        if (c >= 0xC2 && utf8ControlLength(name, at) != 0) return true;
    }
    return false;
}

}  // namespace

std::size_t utf8ControlLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const auto continues = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    // U+0080 to U+009F.
    if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
    // A bidirectional formatting character, in its shortest form only.
    if (byte(0) >= 0xC2 && byte(0) <= 0xDF && continues(1)) {
        return core::isBidiFormatCharacter(static_cast<char32_t>((byte(0) & 0x1F) << 6 | (byte(1) & 0x3F))) ? 2 : 0;
    }
    if (byte(0) >= 0xE0 && byte(0) <= 0xEF && continues(1) && continues(2)) {
        const auto c = static_cast<char32_t>((byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F));
        return c >= 0x800 && core::isBidiFormatCharacter(c) ? 3 : 0;
    }
    return 0;
}

bool isSafeEntryName(std::string_view name) {
    return hasSafeShape(name) && (!holdsSuspectByte(name, true) || !holdsRefusedByte(name));
}

bool isSafeEntryNameByteByByte(std::string_view name) { return hasSafeShape(name) && !holdsRefusedByte(name); }

bool areSafeEntryNames(std::string_view path) {
    // A path free of suspect bytes needs only each component's shape checked.
    const bool plain = !holdsSuspectByte(path, false);
#if defined(__SSE2__)
    if (plain) {
        // The slashes sixteen bytes at a time.
        std::size_t start = 0;
        for (std::size_t at = 0; at < path.size(); at += 16) {
            unsigned valid = 0;
            unsigned slashes = core::byteBlockMatches(core::loadByteBlock(path, at, valid), '/') & valid;
            for (; slashes != 0; slashes &= slashes - 1) {
                const std::size_t end = at + static_cast<std::size_t>(__builtin_ctz(slashes));
                if (!hasSafeShape(path.substr(start, end - start))) return false;
                start = end + 1;
            }
        }
        return hasSafeShape(path.substr(start));
    }
#endif
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!(plain ? hasSafeShape(component) : isSafeEntryName(component))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace ovl::fs
