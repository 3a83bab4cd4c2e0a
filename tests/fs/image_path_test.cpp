#include "fs/image_path.h"

#include <gtest/gtest.h>

#include "fs/entry_name.h"
#include "test_support/error_text.h"

namespace ovl::fs {
namespace {

using test::errorOf;

TEST(EntryNameTest, RefusesReservedNamesAndCharacters) {
    const std::string refused[] = {
        "", ".", "..", "CON.txt", "nul .log", "Com7", "lpt0", "com\xC2\xB2", "LPT\xC2\xB9.x", "conout$", "AUX",
        "name.", "name ", std::string(1025, 'a'), "a\x7F", std::string("a\0b", 3), "tab\there", "a/b", "a\\b",
        "c:", "a*", "a?", "a\"", "a<", "a>", "a|",
        // C1 controls and bidirectional formatting characters: a right-to-left override shows
        // "a<U+202E>txt.exe" as "aexe.txt".
        "\xC2\x80", "x\xC2\x9F", "a\xE2\x80\xAEtxt.exe", "\xE2\x80\xAA", "\xE2\x81\xA6x", "\xE2\x81\xA9",
        "\xE2\x80\x8F", "\xD8\x9C",
    };
    for (const std::string& name : refused) EXPECT_FALSE(isSafeEntryName(name)) << name;
    const std::string accepted[] = {
        "con1", "console", "comx", "lpt10", "com\xC2\xB4", std::string(1024, 'a'), ".hidden", "caf\xC3\xA9",
        "a b", "com", "\xFF\xFE",
        // Neighbours of the refused characters are ordinary text.
        "\xC2\xA0", "\xC2" "a", "\xE2\x80\xAF", "\xE2\x80\xA9x", "\xE2\x81\xA5", "\xE2\x81\xAA", "\xD8\x9B",
    };
    for (const std::string& name : accepted) EXPECT_TRUE(isSafeEntryName(name)) << name;
}

TEST(ImagePathTest, AcceptsRelativeSafePathsUnchanged) {
    EXPECT_EQ(normalizeImagePath(""), "");
    EXPECT_EQ(normalizeImagePath("/"), "");
    EXPECT_EQ(normalizeImagePath("Docs/Read Me.TXT"), "Docs/Read Me.TXT");
    EXPECT_EQ(normalizeImagePath("a"), "a");

    for (const std::string& path : std::vector<std::string>{"/a", "a/", "//", "/a/b", std::string(32769, 'a')}) {
        EXPECT_EQ(errorOf([&] { normalizeImagePath(path); }), "use a relative image path, or / for the root") << path;
    }
    for (const std::string path : {"a//b", "a/../b", "a/./b", "a/CON", "a/b:c"}) {
        EXPECT_EQ(errorOf([&] { normalizeImagePath(path); }), "unsafe image path") << path;
    }
}

}  // namespace
}  // namespace ovl::fs
