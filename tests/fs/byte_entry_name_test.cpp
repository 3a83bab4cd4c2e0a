// The entry names of raw on-disk name bytes (ext, Btrfs, XFS) and of names already decoded to UTF-8
// (UDF, HFS+).
#include <gtest/gtest.h>

#include <string>

#include "fs/byte_entry_name.h"
#include "fs/ext/ext_directory.h"
#include "test_support/error_text.h"

namespace ovl::fs {
namespace {

std::string escaped(const std::string& raw) {
    return escapeByteName({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}, "unrepresentable");
}

TEST(ByteEntryName, EscapesWhatCannotStandInAFileName) {
    const struct {
        std::string raw;
        std::string name;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a:b", "a%3Ab"},
        {"x.", "x%2E"},
        {"trailing space ", "trailing space%20"},
        {"con", "%63on"},
        {"LPT1.txt", "%4CPT1.txt"},
        {"\xC3", "%C3"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {"100%", "100%25"},
        {"q\"/\\*?<>|", "q%22%2F%5C%2A%3F%3C%3E%7C"},
        {std::string("tab\tnul\0del\x7F", 12), "tab%09nul%00del%7F"},
        {"..", ".%2E"},
        {"~", "~"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.raw), c.name) << c.raw;
}

TEST(ByteEntryName, NamesAlreadyInUtf8KeepTheirHighBytes) {
    const auto kept = [](const std::string& raw) {
        return escapeByteName({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}, "unrepresentable", true);
    };
    EXPECT_EQ(kept("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(kept("del\x7F:x."), "del%7F%3Ax%2E");
    EXPECT_EQ(kept("con"), "%63on");
    // Control characters among them are escaped like the C0 ones.
    EXPECT_EQ(kept("photo\xE2\x80\xAEgpj.exe"), "photo%E2%80%AEgpj.exe");
    EXPECT_EQ(kept("\xC2\x85x\xC2\x9F"), "%C2%85x%C2%9F");
    EXPECT_EQ(kept("\xE2\x81\xA6\xC3\xA9\xC2\xA0"), "%E2%81%A6\xC3\xA9\xC2\xA0");
    // A name that is not valid UTF-8 is escaped byte by byte as before.
    EXPECT_EQ(kept("\xC3t\xC3\xA9"), "%C3t%C3%A9");
}

// Names decoded from UTF-16 (NTFS, exFAT) are kept when they can stand as they are; the others are
// escaped, and so are kept names that would read as an escape, so no two names meet.
TEST(ByteEntryName, DecodedNamesAreKeptOrEscapedWithoutClashes) {
    const struct {
        std::string decoded;
        std::string name;
    } cases[] = {
        {"Readme.txt", "Readme.txt"},
        {"README.TXT", "README.TXT"},
        {"100% done.docx", "100% done.docx"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"trailing dot.", "trailing dot%2E"},
        {"trailing space ", "trailing space%20"},
        {"aux", "%61ux"},
        {"a:b", "a%3Ab"},
        {"tab\there", "tab%09here"},
        {"x\xE2\x80\xAEtxt.exe", "x%E2%80%AEtxt.exe"},
        {"50%2E", "50%252E"},
        {"50%2e.", "50%252e%2E"},
        {"%zz", "%zz"},
        {"..", ".%2E"},
        {"a\xC2\x9F:b\xE2\x81\xA6.", "a%C2%9F%3Ab%E2%81%A6%2E"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeDecodedName(c.decoded, "unrepresentable"), c.name) << c.decoded;
    EXPECT_EQ(test::errorOf([] { escapeDecodedName("", "unrepresentable NTFS name"); }), "unrepresentable NTFS name");
}

TEST(ByteEntryName, EmptyNameIsUnrepresentable) {
    EXPECT_EQ(test::errorOf([] { escaped(""); }), "unrepresentable");
    EXPECT_EQ(test::errorOf([] { ext::safeExtName({}); }), "unrepresentable ext filename");
}

}  // namespace
}  // namespace ovl::fs
