/*
 * Checks which names and paths taken from a disk image may be used. Tables of literal names fix
 * the verdict of `isSafeEntryName`, and a generated set then holds that function and the
 * whole-path check `areSafeEntryNames` to the slower `isSafeEntryNameByteByByte`. The last test
 * covers `normalizeImagePath`, which returns an accepted path or fails with one of two messages,
 * depending on whether the form of the path or a name inside it is wrong. The tests share no state
 * and can run in any order.
 */
#include "fs/image_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fs/entry_name.h"
#include "test_support/error_text.h"

namespace ovl::fs {
namespace {

using test::errorOf;

TEST(EntryNameTest, RefusesReservedNamesAndCharacters) {
    // The explicit length 3 keeps the NUL inside `a\0b`; built from the bare literal, the string
    // would end at `a` and be an accepted name. The 1025-byte name is one past the longest
    // accepted one.
    const std::string refused[] = {
        "",
        ".",
        "..",
        "CON.txt",
        "nul .log",
        "Com7",
        "lpt0",
        "com\xC2\xB2",
        "LPT\xC2\xB9.x",
        "conout$",
        "AUX",
        "name.",
        "name ",
        std::string(1025, 'a'),
        "a\x7F",
        std::string("a\0b", 3),
        "tab\there",
        "a/b",
        "a\\b",
        "c:",
        "a*",
        "a?",
        "a\"",
        "a<",
        "a>",
        "a|",
        // C1 controls and bidirectional formatting characters: a right-to-left override shows
        // "a<U+202E>txt.exe" as "aexe.txt".
        "\xC2\x80",
        "x\xC2\x9F",
        "a\xE2\x80\xAEtxt.exe",
        "\xE2\x80\xAA",
        "\xE2\x81\xA6x",
        "\xE2\x81\xA9",
        "\xE2\x80\x8F",
        "\xD8\x9C",
    };
    for (const std::string& name : refused) EXPECT_FALSE(isSafeEntryName(name)) << name;
    // Each entry sits just outside a refusal rule: 1024 bytes against 1025, `lpt10` against
    // `lpt0`, a leading dot against a trailing one. `"\xC2" "a"` is written as two literals
    // because `a` is a hex digit and would otherwise be read as part of the escape.
    const std::string accepted[] = {
        "con1",
        "console",
        "comx",
        "lpt10",
        "com\xC2\xB4",
        std::string(1024, 'a'),
        ".hidden",
        "caf\xC3\xA9",
        "a b",
        "com",
        "\xFF\xFE",
        // Neighbours of the refused characters are ordinary text.
        "\xC2\xA0",
        "\xC2"
        "a",
        "\xE2\x80\xAF",
        "\xE2\x80\xA9x",
        "\xE2\x81\xA5",
        "\xE2\x81\xAA",
        "\xD8\x9B",
    };
    for (const std::string& name : accepted) EXPECT_TRUE(isSafeEntryName(name)) << name;
}

// The scan sixteen bytes at a time agrees with the byte-by-byte rules: every byte value at the
// start, the end and on both sides of a sixteen-byte boundary, the UTF-8 controls and their
// neighbours split across a boundary, and the names of the table above; paths of such names too.
TEST(EntryNameTest, FastScanAgreesWithByteByByteRules) {
    std::vector<std::string> names = {
        "",
        ".",
        "..",
        "CON.txt",
        "nul .log",
        "Com7",
        "lpt0",
        "com\xC2\xB2",
        "conout$",
        "conout$x",
        "CONIN$.a",
        "name.",
        "name ",
        std::string(1024, 'a'),
        std::string(1025, 'a'),
        "a;b",
        "a=b",
        "\xC2\xA0",
        "\xFF\xFE",
        "caf\xC3\xA9",
        "con1",
        "lpt10",
        "com\xC2\xB4",
        "aux  .txt",
        "auxiliary",
        "p",
        "nu",
        "lpt\xC2\xB9 ",
    };
    for (const std::size_t length : {1, 2, 15, 16, 17, 31, 32, 33}) {
        // Length 33 puts the byte at 0, 16 and 32, and length 31 at 0, 15 and 30, so both sides of
        // the boundary are hit. Short lengths repeat a position, which is harmless.
        for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string name(length, 'x');
                name[at] = static_cast<char>(byte);
                names.push_back(name);
            }
        }
    }
    const std::string controls[] = {"\xC2\x80",     "\xC2\x9F",     "\xC2\xA0",     "\xD8\x9C",
                                    "\xD8\x9B",     "\xE2\x80\x8E", "\xE2\x80\xAE", "\xE2\x80\xAF",
                                    "\xE2\x81\xA6", "\xE2\x81\xA9", "\xE2\x81\xAA"};
    for (const std::string& control : controls) {
        // With 15 bytes before it, a two-byte sequence occupies 15 and 16; with 14, a three-byte
        // one occupies 14 to 16. The added `z` tells a sequence inside the name from one that ends
        // it.
        for (std::size_t before = 12; before <= 17; ++before) {
            names.push_back(std::string(before, 'y') + control);
            names.push_back(std::string(before, 'y') + control + "z");
        }
    }
    for (const std::string& name : names) {
        EXPECT_EQ(isSafeEntryName(name), isSafeEntryNameByteByByte(name)) << ::testing::PrintToString(name);
        for (const std::string& path : {name, "usr/" + name, name + "/share", "a/" + name + "/" + name}) {
            bool each = true;
            std::size_t start = 0;
            // The expected verdict is rebuilt from the path, since a generated name may itself
            // contain a slash. For `usr/ab` the pieces are `usr` (start 0, slash 3) and `ab`
            // (start 4, no slash, so `substr` runs to the end). A trailing slash yields an empty
            // last piece, which is refused.
            for (std::size_t slash = 0; slash != std::string::npos; start = slash + 1) {
                slash = path.find('/', start);
                each = each && isSafeEntryNameByteByByte(std::string_view(path).substr(start, slash - start));
            }
            EXPECT_EQ(areSafeEntryNames(path), each) << ::testing::PrintToString(path);
        }
    }
}

TEST(EntryNameTest, DeviceNamesAreRefusedInEitherCaseAndTheirNeighboursAreNot) {
    // `@` and `[` border the capital letters, and `\xE3` is `c` with its top bit set, so a sloppy
    // case fold would take these for letters. `CO\x4E` spells `CON` and `p\x52n` spells `pRn`,
    // while `c\x0En` is refused for its control byte.
    const std::pair<const char*, bool> cases[] = {
        {"CON", false},    {"cOn.txt", false}, {"Prn", false},    {"AuX .log", false}, {"NUL.tar.gz", false},
        {"CoM1", false},   {"lPt9.x", false},  {"CONIN$", false}, {"conOUT$", false},  {"cOm\xC2\xB3", false},
        {"con_", true},    {"conx.txt", true}, {"co", true},      {"cn1", true},       {"c0n", true},
        {"@UX", true},     {"[on", true},      {"COMA", true},    {"lpt", true},       {"\xE3on", true},
        {"c\x0En", false}, {"CO\x4E", false},  {"com10", true},   {"nulL", true},      {"p\x52n", false},
    };
    for (const auto& [name, safe] : cases) {
        EXPECT_EQ(isSafeEntryName(name), safe) << ::testing::PrintToString(std::string(name));
        // Slashes on both sides make the path check find the start and the end of the name itself.
        EXPECT_EQ(areSafeEntryNames(std::string("dir/") + name + "/x"), safe)
            << ::testing::PrintToString(std::string(name));
    }
}

TEST(ImagePathTest, AcceptsRelativeSafePathsUnchanged) {
    EXPECT_EQ(normalizeImagePath(""), "");
    EXPECT_EQ(normalizeImagePath("/"), "");
    EXPECT_EQ(normalizeImagePath("Docs/Read Me.TXT"), "Docs/Read Me.TXT");
    EXPECT_EQ(normalizeImagePath("a"), "a");

    // A lone slash means the root, but any other leading or trailing slash is an error of form.
    // The long path is also a single oversized name, so its message shows that the path length is
    // judged before the names.
    for (const std::string& path : std::vector<std::string>{"/a", "a/", "//", "/a/b", std::string(32769, 'a')}) {
        EXPECT_EQ(errorOf([&] { normalizeImagePath(path); }), "use a relative image path, or / for the root") << path;
    }
    // `a//b` has an empty name between its slashes and is therefore reported as unsafe, not as a
    // wrong form.
    for (const std::string path : {"a//b", "a/../b", "a/./b", "a/CON", "a/b:c"}) {
        EXPECT_EQ(errorOf([&] { normalizeImagePath(path); }), "unsafe image path") << path;
    }
}

}  // namespace
}  // namespace ovl::fs
