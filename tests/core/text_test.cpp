#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/tool_error.h"

namespace ovl::core {
namespace {

TEST(WideToUtf8, ConvertsPairsAndReplacesUnpairedSurrogates) {
    struct Case {
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e9", "\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},                             // lone high
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},                             // lone low
        {std::u16string{char16_t(0xD83D), u'x'}, "\xef\xbf\xbdx"},                         // high then letter
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wideToUtf8(c.wide), c.utf8);
    }
}

TEST(StrictUtf16ToUtf8, ConvertsPairsAndNamesEachSurrogateFault) {
    const struct {
        std::u16string units;
        Utf16Check check;
        std::string text;
    } cases[] = {
        {u"plain", Utf16Check::valid, "plain"},
        {u"\u00e9\U0001F600", Utf16Check::valid, "\xC3\xA9\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xDC00)), Utf16Check::unpairedSurrogate, ""},
        {std::u16string{char16_t(0xD83D), u'a'}, Utf16Check::unpairedSurrogate, ""},
        {std::u16string{u'a', char16_t(0xD83D)}, Utf16Check::cutSurrogatePair, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(strictUtf16ToUtf8(c.units, out), c.check);
        if (c.check == Utf16Check::valid) {
            EXPECT_EQ(out, c.text);
        }
    }
    const std::uint8_t bigEndian[] = {0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0x7F};  // the odd last byte is no unit
    EXPECT_EQ(utf16FromBigEndian(bigEndian, sizeof bigEndian),
              (std::u16string{u'A', char16_t(0xD83D), char16_t(0xDE00)}));
}

TEST(Utf8ToWide, RoundTripsValidTextAndReplacesInvalidSequences) {
    for (const std::u16string& text : {std::u16string(u"plain"), std::u16string(u"\u00e9t\u00e9 \u20ac \U0001F600"),
                                       std::u16string(u"\uFFFF\U0010FFFF")}) {
        EXPECT_EQ(utf8ToWide(wideToUtf8(text)), text);
    }
    struct Case {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"\x80", u"\uFFFD"},
        {"a\xc0\x80z", u"a\uFFFD\uFFFDz"},        // overlong: C0 can never start a sequence
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xe2\x82", u"\uFFFD"},                  // truncated: one replacement
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << c.utf8.size();
    }
}

TEST(IsValidUtf8, AcceptsStrictUtf8Only) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"hello", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc2\x80", true},
        {"\xef\xbf\xbf", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xc0\x80", false},          // overlong NUL
        {"\xe0\x80\x80", false},      // overlong 3-byte
        {"\xf0\x80\x80\x80", false},  // overlong 4-byte
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // truncated
        {"\x80", false},              // stray continuation
        {"\xf8\x88\x80\x80\x80", false},
        {"\xc3\x28", false},  // bad continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << hexEncode(c.bytes);
    }
}

TEST(SanitizeUtf8, KeepsValidTextAndReplacesEachBrokenSequenceOnce) {
    EXPECT_EQ(sanitizeUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(sanitizeUtf8("a\xff"
                           "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(sanitizeUtf8("\xe2\x82"
                           "A"),
              "\xef\xbf\xbd"
              "A");
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8("\xed\xa0\x80\xc0\xaf\xf5")));
}

TEST(EscapeControlCharacters, EscapesEveryControlAndKeepsTheRest) {
    struct Case {
        std::string text;
        const char* escaped;
    } cases[] = {
        {"plain /path/caf\xc3\xa9", "plain /path/caf\xc3\xa9"},
        {"x\nrm -rf / #", "x\\x0arm -rf / #"},
        {"a\r\tb", "a\\x0d\\x09b"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        // C1 controls as UTF-8 (U+0085, U+009B); U+00A0 stays as it is.
        {"\xc2\x85\xc2\x9b\xc2\xa0", "\\x85\\x9b\xc2\xa0"},
        // Bytes outside valid UTF-8, each on its own: a lone lead byte, a name byte of another
        // encoding, a cut sequence, an overlong form and an encoded surrogate.
        {"\xc2", "\\xc2"},
        {"caf\xe9.txt", "caf\\xe9.txt"},
        {"/mnt/\xff\xfe", "/mnt/\\xff\\xfe"},
        {"\xe2\x82"
         "A",
         "\\xe2\\x82"
         "A"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.text), c.escaped) << hexEncode(c.text);
}

TEST(EscapeControlAndBidiCharacters, AlsoEscapesTheCharactersThatReorderText) {
    struct Case {
        std::string text;
        const char* escaped;
    } cases[] = {
        {"plain caf\xc3\xa9.map", "plain caf\xc3\xa9.map"},
        {"x\nrm", "x\\x0arm"},
        // U+202E (right-to-left override), U+2066 and U+2069 (isolates), U+200F, U+061C.
        {"\xe2\x80\xaepam.exe", "\\u202epam.exe"},
        {"a\xe2\x81\xa6"
         "b\xe2\x81\xa9"
         "c",
         "a\\u2066b\\u2069c"},
        {"\xe2\x80\x8f\xd8\x9c", "\\u200f\\u061c"},
        // Neighbours that reorder nothing stay: U+202F (narrow no-break space), U+2065.
        {"\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\xaf\xe2\x81\xa5"},
        {"caf\xe9", "caf\\xe9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControlAndBidiCharacters(c.text), c.escaped) << hexEncode(c.text);
    }
    // The log's own escape leaves them as they are.
    EXPECT_EQ(escapeControlCharacters("\xe2\x80\xae"), "\xe2\x80\xae");
}

// An error that quotes a line of a file it refuses carries a short, escaped part of it: a line
// of a file only root may read, linked into an archive, must not reach a message whole.
TEST(LineExcerpt, QuotesAShortEscapedPartOfTheLine) {
    const std::string shadow = "root:$y$j9T$PBKDF2abcdefghijklmnopqrstuvwxyz0123456789:19000:0:99999:7:::";
    struct Case {
        std::string line;
        std::string excerpt;
    } cases[] = {
        {"", ""},
        {"x", "x"},
        {"a\r", "a\\x0d"},
        {std::string(kLineExcerptBytes, 'a'), std::string(kLineExcerptBytes, 'a')},
        {std::string(kLineExcerptBytes + 1, 'a'), std::string(kLineExcerptBytes, 'a') + "..."},
        {shadow, shadow.substr(0, kLineExcerptBytes) + "..."},
        // Never half a UTF-8 sequence: the "é" that straddles the cut stays out whole.
        {std::string(kLineExcerptBytes - 1, 'a') + "\xc3\xa9z", std::string(kLineExcerptBytes - 1, 'a') + "..."},
        // Escaped after the cut, so a control inside counts once.
        {"\x1b[2J" + std::string(40, 'b'), "\\x1b[2J" + std::string(kLineExcerptBytes - 4, 'b') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(lineExcerpt(c.line), c.excerpt) << hexEncode(c.line);
}

TEST(FormatByteSize, ChoosesTheUnitBeforeRounding) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {1073741823, "1024.00 MiB"},
        {1073741824, "1.00 GiB"},
        {4ull << 30, "4.00 GiB"},
        {1ull << 40, "1.00 TiB"},
        {1ull << 50, "1.00 PiB"},
        {1ull << 60, "1.00 EiB"},
        {UINT64_MAX, "16.00 EiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
    }
}

TEST(HexEncode, WritesLowerCaseHighNibbleFirst) {
    const unsigned char bytes[] = {0x00, 0xFF, 0x10, 0xAB};
    EXPECT_EQ(hexEncode(bytes, 3), "00ff10");
    EXPECT_EQ(hexEncode(bytes, 4), "00ff10ab");
    EXPECT_EQ(hexEncode(bytes, 0), "");
}

TEST(TrimLine, TrimsBlanksAndTrailingCarriageReturns) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},       {" \t ", ""}, {"  value\r", "value"}, {"\tkey = v \t\r", "key = v"},
        {"\rx", "\rx"},  // a leading carriage return is kept
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimLine(c.in), c.out) << c.in;
}

TEST(LowerAscii, LowerCasesOnlyTheAsciiLetters) {
    EXPECT_EQ(lowerAscii("Check-For-UPDATES @[`{"), "check-for-updates @[`{");
    EXPECT_EQ(lowerAscii("\xC3\x89"
                         "COLE"),
              "\xC3\x89"
              "cole");  // a UTF-8 letter stays as it is
    EXPECT_EQ(lowerAscii(""), "");
    EXPECT_EQ(lowerAsciiLetter('Z'), 'z');
    EXPECT_EQ(lowerAsciiLetter('\xC9'), '\xC9');
}

TEST(FoldPathCase, LowerCasesWithoutChangingLength) {
    EXPECT_EQ(foldPathCase(u"ABC/Def"), u"abc/def");
    EXPECT_EQ(foldPathCase(u"\u00C9COLE"), u"\u00E9cole");
    EXPECT_EQ(foldPathCase(u"\u0391\u0392"), u"\u03B1\u03B2");  // Greek
    EXPECT_EQ(foldPathCase(u""), u"");
    const std::u16string lone(1, char16_t(0xD800));
    EXPECT_EQ(foldPathCase(lone), lone);
}

}  // namespace
}  // namespace ovl::core
