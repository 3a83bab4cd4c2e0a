// The names an extraction writes for entry paths whose components the output filesystem cannot
// hold at full length.
#include <gtest/gtest.h>

#include <string>

#include "core/digest.h"
#include "core/text.h"
#include "files/extraction_names.h"

namespace ovl::files {
namespace {

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::string digest16(const std::string& text) { return core::sha256Hex(text.data(), text.size()).substr(0, 16); }

TEST(ExtractionNames, LongComponentsBecomeAPrefixAndADigestUniqueInTheirFolder) {
    // 43 Cyrillic letters escaped byte by byte: 258 bytes. 100 CJK characters in UTF-8: 300 bytes.
    const std::string cyrillic = repeat("%D0%96", 43);
    const std::string cjk = repeat("\xE6\x97\xA5", 100);
    const std::string exact(255, 'a');
    ExtractionNames names(255);
    EXPECT_EQ(names.written("short/name.txt"), "short/name.txt");
    EXPECT_EQ(names.written(exact), exact);
    const std::string cut = names.written(cyrillic);
    EXPECT_EQ(cut, cyrillic.substr(0, 230) + "~" + digest16(cyrillic));
    EXPECT_LE(cut.size(), 255u);
    // The cut falls between characters: 230 bytes hold 76 whole CJK characters (228 bytes).
    const std::string cjkCut = names.written("dir/" + cjk);
    EXPECT_EQ(cjkCut, "dir/" + cjk.substr(0, 228) + "~" + digest16(cjk));
    EXPECT_TRUE(core::isValidUtf8(cjkCut));
    // A folder's shortened name carries over to everything below it, and a path maps the same way
    // every time.
    EXPECT_EQ(names.written(cyrillic + "/" + cjk + "/x"), cut + "/" + cjk.substr(0, 228) + "~" + digest16(cjk) + "/x");
    EXPECT_EQ(names.written(cyrillic), cut);
    // Two long names with the same beginning differ in their digests; a clash of the digests too
    // gets a counter.
    const std::string other = cyrillic + "x";
    EXPECT_EQ(names.written(other), cyrillic.substr(0, 230) + "~" + digest16(other));
    ExtractionNames clashing(255);
    const std::string taken = cyrillic.substr(0, 230) + "~" + digest16(cyrillic);
    EXPECT_EQ(clashing.written(taken), taken);
    EXPECT_EQ(clashing.written(cyrillic), taken + "~2");
    // In the other order the plain name is the one that gives way, and each of the two keeps its
    // written name when asked again.
    ExtractionNames longFirst(255);
    EXPECT_EQ(longFirst.written("d/" + cjk), "d/" + cjk.substr(0, 228) + "~" + digest16(cjk));
    const std::string literal = cjk.substr(0, 228) + "~" + digest16(cjk);
    const std::string renamed = literal.substr(0, 230) + "~" + digest16(literal);
    EXPECT_EQ(longFirst.written("d/" + literal), "d/" + renamed);
    EXPECT_EQ(longFirst.written("d/" + literal + "/x"), "d/" + renamed + "/x");
    EXPECT_EQ(longFirst.written("d/" + cjk), "d/" + literal);
    EXPECT_EQ(longFirst.written("d/" + literal), "d/" + renamed);
    EXPECT_EQ(longFirst.written("d/plain"), "d/plain");
    EXPECT_EQ(longFirst.written("d/plain"), "d/plain");
}

}  // namespace
}  // namespace ovl::files
