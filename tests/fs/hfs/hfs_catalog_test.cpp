// The catalog of HFS+ volumes written by the test builder: safe names, links and special
// files, the hierarchy's checks, and the leaf chain's damage.
#include <gtest/gtest.h>

#include <functional>

#include "core/byte_order.h"
#include "fs/hfs/hfs_catalog.h"
#include "fs/hfs/hfs_reader.h"
#include "fs/hfs/hfs_test_volume.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::hfs {
namespace {

using test::errorOf;
using test::HfsTestEntry;
using test::HfsTestVolume;
using test::MemoryImageSource;

// Opens the whole image as one volume at offset 0 and returns the error's text, or an empty string
// when the reader opens. The catalog is checked while the reader is constructed, so no further
// call is needed to meet its errors.
std::string openError(const std::vector<std::uint8_t>& bytes) {
    MemoryImageSource image(bytes);
    return errorOf([&] { HfsReader reader(image, {1, 0, bytes.size(), "HFS+"}); });
}

// Returns full paths from the root and keeps the order in which list gives them, so the tests
// check that order as well.
std::vector<std::string> names(HfsReader& reader, const std::string& folder) {
    std::vector<std::string> out;
    for (const fs::ImageFile& f : reader.list(reader.resolve(folder))) out.push_back(f.path);
    return out;
}

// Writes each UTF-16 unit as it stands, high byte first, without checking surrogate pairs. The
// tests for broken names depend on this.
std::vector<std::uint8_t> utf16be(const std::u16string& text) {
    std::vector<std::uint8_t> out;
    for (const char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

TEST(HfsNames, StoredNamesBecomeSafeEntryNames) {
    // A character that is unsafe in a path becomes % and its byte in hex, and % itself becomes %25
    // so that an escaped name cannot be mistaken for a stored one. In the reserved device name
    // "con" one escaped letter is enough. The name with the zero unit needs its length given, or
    // the string would end there. Names with isPlus false are single bytes, where 0xA5 is escaped
    // and not decoded.
    const struct {
        std::vector<std::uint8_t> stored;
        bool isPlus;
        const char* name;
    } cases[] = {
        {utf16be(u"a:b"), true, "a%3Ab"},
        {utf16be(std::u16string(u"n\0ul", 4)), true, "n%00ul"},
        {utf16be(u"trailing "), true, "trailing%20"},
        {utf16be(u"con"), true, "%63on"},
        {utf16be(u"100%"), true, "100%25"},
        {utf16be(u"plain name.txt"), true, "plain name.txt"},
        // Decomposed as stored: e followed by the combining acute accent stays two characters.
        {utf16be(u"Cafe\u0301"), true, "Cafe\xCC\x81"},
        {utf16be(u"\U0001F600"), true, "\xF0\x9F\x98\x80"},
        {{'M', 'a', 'c', 0xA5}, false, "Mac%A5"},
        {{'a', '/', 'b'}, false, "a%2Fb"},
    };
    for (const auto& c : cases) EXPECT_EQ(safeHfsName(c.stored, c.isPlus), c.name) << c.name;
    // A high surrogate as the last unit is truncated, one followed by an ordinary unit (0x0041) is
    // invalid, and so is a low surrogate that comes first. An empty name has no representation at
    // all.
    const struct {
        std::vector<std::uint8_t> stored;
        const char* error;
    } bad[] = {
        {utf16be(u"x\xD800"), "truncated HFS Unicode name"},
        {{0xD8, 0x00, 0x00, 0x41}, "invalid HFS Unicode name"},
        {{0xDC, 0x00}, "invalid HFS Unicode name"},
        {{}, "unrepresentable HFS name"},
    };
    for (const auto& c : bad) EXPECT_EQ(errorOf([&] { safeHfsName(c.stored, true); }), c.error);
}

TEST(HfsCatalog, LinksSpecialCompressedAndDamagedFilesAreListedWithTheirReasons) {
    HfsTestVolume volume;
    volume.file(16, 2, u"plain", {1, 2, 3});
    // file returns a reference to the entry stored in the volume, so fields set here before build
    // end up in the image.
    HfsTestEntry& hard = volume.file(17, 2, u"hard link", {});
    hard.fileType = 0x686C6E6B;
    hard.fileCreator = 0x6866732B;
    hard.linkTarget = 40;
    // The content is the name of a file that exists, so following the link would be possible. The
    // reader has to refuse it all the same.
    volume.file(18, 2, u"symlink", {'p', 'l', 'a', 'i', 'n'}).mode = 0120755;
    volume.file(19, 2, u"compressed", {}).ownerFlags = 0x20;
    volume.file(20, 2, u"fifo", {}).mode = 010644;
    volume.file(21, 2, u"bad resource", {1}, std::vector<std::uint8_t>(10, 7));
    std::vector<std::uint8_t> bytes = volume.build();
    // Break the resource fork of "bad resource": a descriptor with blocks but after an empty one.
    MemoryImageSource probe(bytes);
    {
        HfsReader sound(probe, {1, 0, bytes.size(), "HFS+"});
        // Proves that the resource fork is sound before the patch, so the reason expected later
        // can only come from the bytes changed below.
        ASSERT_EQ(sound.resolve("bad resource").namedStreamCount, 1u);
    }
    bool patched = false;
    // Looks for the record byte by byte from the first leaf on, since its place depends on how the
    // builder lays out the entries before it.
    for (std::size_t at = HfsTestVolume::catalogNode(1); at + 16 < bytes.size() && !patched; ++at) {
        // The record's key: length 30, parent 2, 12 units of "bad resource".
        if (core::loadBe16(&bytes[at]) == 30 && core::loadBe32(&bytes[at + 2]) == 2 &&
            core::loadBe16(&bytes[at + 6]) == 12 && core::loadBe16(&bytes[at + 8]) == 'b' &&
            core::loadBe16(&bytes[at + 32]) == 2) {
            // The resource fork starts 168 bytes into the file record, and its extent descriptors
            // of 8 bytes each follow 16 bytes of sizes. Adding 16 more skips two descriptors. The
            // second is empty, so a third with 1 block at block 30 breaks the rule that used
            // descriptors come first.
            core::storeBe32(&bytes[at + 32 + 168 + 16 + 16], 30);  // third descriptor of the resource fork
            core::storeBe32(&bytes[at + 32 + 168 + 16 + 20], 1);
            patched = true;
        }
    }
    // Without this, a change in the builder's layout would leave the volume sound and the failure
    // below hard to explain.
    ASSERT_TRUE(patched);
    MemoryImageSource image(bytes);
    HfsReader reader(image, {1, 0, bytes.size(), "HFS+"});
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {"plain", ""},
        {"hard link", "HFS links and special files are not extracted"},
        {"symlink", "HFS links and special files are not extracted"},
        {"fifo", "HFS links and special files are not extracted"},
        {"compressed", "HFS compressed files require decompression not supported by this reader"},
        {"bad resource", "invalid HFS extent bounds"},
    };
    for (const auto& c : cases) {
        const fs::ImageFile file = reader.resolve(c.path);
        EXPECT_EQ(file.unsupportedReason, c.reason) << c.path;
        // The reason recorded at listing is also the error that layout throws. The sound file has
        // an empty reason and is not asked for a layout here.
        if (*c.reason != 0) {
            EXPECT_EQ(errorOf([&] { reader.layout(file); }), c.reason) << c.path;
        }
    }
    // All six entries stay listed: a file that cannot be extracted does not disturb its
    // neighbours. They come sorted by name, not by catalog ID.
    EXPECT_EQ(names(reader, "/"),
              (std::vector<std::string>{"bad resource", "compressed", "fifo", "hard link", "plain", "symlink"}));
}

TEST(HfsCatalog, HfsxKeepsNamesThatDifferOnlyInCase) {
    HfsTestVolume volume(256, true);
    volume.file(16, 2, u"readme", {'a'});
    // Two bytes against the one of "readme", so the sizes below tell which of the two files was
    // found.
    volume.file(17, 2, u"README", {'b', 'b'});
    volume.folder(18, 2, u"Docs");
    volume.file(19, 18, u"Note", {'c'});
    const std::vector<std::uint8_t> bytes = volume.build();
    MemoryImageSource image(bytes);
    HfsReader reader(image, {1, 0, bytes.size(), "HFSX"});
    // Sorted by character value, which puts capitals before small letters: D, then R, then r.
    EXPECT_EQ(names(reader, ""), (std::vector<std::string>{"Docs", "README", "readme"}));
    EXPECT_EQ(reader.resolve("README").size, 2u);
    EXPECT_EQ(reader.resolve("readme").size, 1u);
    EXPECT_EQ(reader.resolve("Docs/Note").path, "Docs/Note");
    // Here the message carries the whole path that was asked for, not just the part up to the
    // component that failed.
    EXPECT_EQ(errorOf([&] { reader.resolve("docs/Note"); }), "HFS path not found: docs/Note");
}

// Each case fills a fresh volume with one broken relation between entries and expects opening to
// fail, since the hierarchy is checked as a whole before anything can be listed.
TEST(HfsCatalog, TheHierarchyIsChecked) {
    const struct {
        const char* what;
        std::function<void(HfsTestVolume&)> fill;
        const char* error;
    } cases[] = {
        {"reserved id", [](HfsTestVolume& v) { v.file(5, 2, u"x", {}); }, "duplicate or reserved HFS catalog ID"},
        {"duplicate id",
         [](HfsTestVolume& v) {
             v.file(16, 2, u"x", {});
             v.file(16, 2, u"y", {});
         },
         "duplicate or reserved HFS catalog ID"},
        {"same name twice",
         [](HfsTestVolume& v) {
             v.file(16, 2, u"a:b", {});
             // The IDs differ, so the check for duplicate IDs passes and only the shared path
             // gives the entry away.
             v.file(17, 2, u"a:b", {});
         },
         "duplicate HFS path"},
        {"missing parent", [](HfsTestVolume& v) { v.file(16, 99, u"x", {}); }, "orphan HFS catalog entry"},
        {"file as parent",
         [](HfsTestVolume& v) {
             v.file(16, 2, u"f", {});
             // Parent 16 exists but is a file, which counts the same as a parent that does not
             // exist.
             v.file(17, 16, u"x", {});
         },
         "orphan HFS catalog entry"},
        {"cycle",
         [](HfsTestVolume& v) {
             // Each folder names the other as its parent, so following the parents from either one
             // does not reach the root folder, ID 2.
             v.folder(16, 17, u"a");
             v.folder(17, 16, u"b");
         },
         "cyclic or deep HFS hierarchy"},
        {"65 levels",
         [](HfsTestVolume& v) {
             // The first folder hangs under the root and each later one under the folder before
             // it: i = 1 makes folder 17 with parent 16. That gives a chain of 65, one more than
             // is allowed.
             for (std::uint32_t i = 0; i < 65; ++i) v.folder(16 + i, i == 0 ? 2 : 15 + i, u"d");
         },
         "cyclic or deep HFS hierarchy"},
        {"64 levels",
         [](HfsTestVolume& v) {
             // The same chain one folder shorter is the deepest that opens, shown by the empty
             // error.
             for (std::uint32_t i = 0; i < 64; ++i) v.folder(16 + i, i == 0 ? 2 : 15 + i, u"d");
         },
         ""},
    };
    for (const auto& c : cases) {
        HfsTestVolume volume;
        c.fill(volume);
        EXPECT_EQ(openError(volume.build()), c.error) << c.what;
    }
}

TEST(HfsCatalog, DamageToTheLeafChainHasItsOwnMessage) {
    HfsTestVolume volume;
    for (std::uint32_t i = 0; i < 300; ++i) {
        // Counting from 1000 gives all names the same length, so all 300 keys have the same size.
        const std::string n = "entry number " + std::to_string(1000 + i);
        volume.file(16 + i, 2, std::u16string(n.begin(), n.end()), {});
    }
    const std::vector<std::uint8_t> sound = volume.build();
    // The edits below damage the second leaf, which needs a neighbour on both sides for its links
    // to matter.
    ASSERT_GE(volume.catalogLeafCount, 3u);
    MemoryImageSource image(sound);
    HfsReader reader(image, {1, 0, sound.size(), "HFS+"});
    // The undamaged volume opens and lists everything, so each error below comes from its edit
    // alone.
    EXPECT_EQ(reader.list(reader.resolve("")).size(), 300u);

    const std::size_t header = HfsTestVolume::catalogNode(0);
    const std::size_t leaf2 = HfsTestVolume::catalogNode(2);
    // Field of the header node with the number of leaf records in the whole tree, which the reader
    // compares with what it meets along the chain.
    const std::uint32_t records = core::loadBe32(&sound[header + 20]);
    // The data of the second leaf's first record.
    const auto firstData = [&](const std::vector<std::uint8_t>& b) {
        // Record offsets are stored backwards from the end of the 4096-byte node: the first
        // record's at 4094, the second's at 4092.
        const std::size_t record = leaf2 + core::loadBe16(&b[leaf2 + 4094]);
        // The data follows the key and its 2-byte length, rounded up to an even position. A name
        // of 17 units has a key of 6 + 34 = 40 bytes, and (40 + 3) & ~1 gives 42.
        return record + ((core::loadBe16(&b[record]) + 3u) & ~1u);
    };
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    // A node starts with a 14-byte descriptor: forward link at 0, backward link at 4, kind at 8,
    // height at 9, record count at 10. A first record offset of 10 therefore falls inside it, and
    // a second offset of 14 does not get past the first. Claiming one record fewer fails when the
    // chain brings one too many, claiming one more fails when the chain ends too early.
    const struct {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"forward link back to the first leaf", [&](auto& b) { core::storeBe32(&b[leaf2], 1); },
         "cyclic or oversized HFS B-tree leaves"},
        {"forward link past the tree", [&](auto& b) { core::storeBe32(&b[leaf2], 5000); },
         "cyclic or oversized HFS B-tree leaves"},
        {"index node kind", [&](auto& b) { b[leaf2 + 8] = 0; }, "invalid HFS leaf node"},
        {"height", [&](auto& b) { b[leaf2 + 9] = 2; }, "invalid HFS leaf node"},
        {"backward link", [&](auto& b) { core::storeBe32(&b[leaf2 + 4], 3); }, "invalid HFS leaf node"},
        {"no records", [&](auto& b) { core::storeBe16(&b[leaf2 + 10], 0); }, "invalid HFS leaf node"},
        {"first offset inside the descriptor", [&](auto& b) { core::storeBe16(&b[leaf2 + 4094], 10); },
         "invalid HFS record offset"},
        {"offsets going back", [&](auto& b) { core::storeBe16(&b[leaf2 + 4092], 14); }, "invalid HFS record bounds"},
        {"one record fewer claimed", [&](auto& b) { core::storeBe32(&b[header + 20], records - 1); },
         "invalid HFS record bounds"},
        {"one record more claimed", [&](auto& b) { core::storeBe32(&b[header + 20], records + 1); },
         "incomplete HFS B-tree leaf chain"},
        {"last leaf elsewhere", [&](auto& b) { core::storeBe32(&b[header + 28], 1); },
         "incomplete HFS B-tree leaf chain"},
        {"header node kind", [&](auto& b) { b[header + 8] = 0xFF; }, "invalid HFS B-tree header"},
        {"node size 256", [&](auto& b) { core::storeBe16(&b[header + 32], 256); }, "invalid HFS B-tree header"},
        {"total nodes past the fork",
         [&](auto& b) { core::storeBe32(&b[header + 36], HfsTestVolume::kCatalogNodes + 1); },
         "invalid HFS B-tree header"},
        {"depth 33", [&](auto& b) { core::storeBe16(&b[header + 14], 33); }, "invalid HFS B-tree header"},
        {"unknown record type", [&](auto& b) { core::storeBe16(&b[firstData(b)], 9); }, "unknown HFS catalog record"},
        {"name longer than its key",
         [&](auto& b) { core::storeBe16(&b[leaf2 + core::loadBe16(&b[leaf2 + 4094]) + 6], 40); },
         "invalid HFS catalog key"},
        {"no leaves",
         [&](auto& b) {
             // Record count, first leaf and last leaf are cleared together, which makes a
             // consistent empty tree. The chain's checks pass, and the missing root folder is what
             // remains to be noticed.
             core::storeBe32(&b[header + 20], 0);
             core::storeBe32(&b[header + 24], 0);
             core::storeBe32(&b[header + 28], 0);
         },
         "missing HFS root folder"},
    };
    for (const auto& c : cases) {
        // Every edit starts from a fresh copy of the sound bytes, so damage does not add up from
        // case to case.
        std::vector<std::uint8_t> bytes = sound;
        c.edit(bytes);
        EXPECT_EQ(openError(bytes), c.error) << c.what;
    }
}

}  // namespace
}  // namespace ovl::fs::hfs
