// Files and folders of APFS volumes that the fixture builder filled (apfsck, 7zz and fsapfsinfo
// accept every one): listings, paths, every file's bytes against the builder's, named streams,
// holes, free and unreadable blocks, and damage in extents and compressed files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/byte_order.h"
#include "core/digest.h"
#include "fs/apfs/apfs_btree.h"
#include "fs/apfs/apfs_compression.h"
#include "fs/apfs/apfs_reader.h"
#include "fs/apfs/apfs_test_container.h"
#include "test_support/error_text.h"

namespace ovl::fs::apfs {
namespace {

using test::ApfsTestContainer;
using test::errorOf;
using test::OpenedApfs;

// Reads filled APFS volumes through the reader and compares entries, bytes, streams and gaps with
// what the builder recorded. The main test walks a volume, rebuilds every regular file from its
// layout and matches sizes and digests with the builder's list. The damage tests first find a
// record or a fork's blocks in an untouched container, then edit a copy, or mark blocks
// unreadable, and open it anew. This constant caps a single read or decode at 1 MiB, so larger
// segments are put together from several calls.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;

// "<name>.tree": path -> "d", "l" or "size sha256".
std::map<std::string, std::string> truth(const ApfsTestContainer& c) {
    std::ifstream in(c.folder / (c.name + ".tree"));
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
        // Fields are separated by tabs. For "f", "x.txt", "12" and a digest, the tabs are at 1, 7
        // and 10, which gives the path x.txt and the value "12 digest".
        const std::size_t a = line.find('\t');
        const std::size_t b = line.find('\t', a + 1);
        if (line[0] == 'f') {
            const std::size_t d = line.find('\t', b + 1);
            out[line.substr(a + 1, b - a - 1)] = line.substr(b + 1, d - b - 1) + " " + line.substr(d + 1);
        } else {
            // Folders and links have no further fields, so the rest of the line is the path and b
            // is not used.
            out[line.substr(a + 1)] = line.substr(0, 1);
        }
    }
    return out;
}

// The bytes extraction writes for a layout: inline bytes, segments, zeros up to the size.
std::vector<std::uint8_t> contentOf(image::ImageSource& image, const fs::FileLayout& layout, std::uint64_t size) {
    std::vector<std::uint8_t> bytes = layout.inlineBytes;
    for (const fs::LayoutSegment& s : layout.segments) {
        // Segments must follow on from the inline bytes and from each other without a gap or an
        // overlap; a hole needs a segment of its own.
        EXPECT_EQ(s.fileOffset, bytes.size());
        // A segment of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        for (std::uint64_t at = 0; at < s.length; at += kPiece) {
            const std::uint64_t n = std::min(kPiece, s.length - at);
            // Sparse and missing segments keep these zeros, since neither branch below replaces
            // them.
            std::vector<std::uint8_t> piece(n, 0);
            // A decoder is asked by offset within the segment, whereas plain data is read at an
            // offset in the image.
            if (s.decoder)
                piece = s.decoder->decode(at, n);
            else if (!s.sparse && !s.missing)
                piece = image.readBytes(s.imageOffset + at, n, true);
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
    }
    // Pads but never cuts: 90 mapped bytes of a 100-byte file gain 10 zeros, while 110 bytes stay
    // 110, so that a layout that runs too long shows up as a digest mismatch.
    bytes.resize(std::max<std::uint64_t>(bytes.size(), size), 0);
    return bytes;
}

// Every entry below `directory`, depth first.
void walk(ApfsReader& r, const fs::ImageFile& directory, std::map<std::string, fs::ImageFile>& out) {
    for (const fs::ImageFile& e : r.list(directory)) {
        // Keyed by path and not by identity, so each name of a hard-linked file gets its own
        // entry.
        out[e.path] = e;
        if (e.directory) walk(r, e, out);
    }
}

TEST(ApfsFiles, EveryEntryIsListedAndEveryFileReadsAsTheBuilderWroteIt) {
    for (const char* name : {"files", "files-cs", "compressed"}) {
        OVL_APFS_CONTAINER_OR_SKIP(c, name);
        const std::map<std::string, std::string> expected = truth(c);
        // A tree file that cannot be opened reads as an empty map; this stops the test before it
        // compares against nothing.
        ASSERT_FALSE(expected.empty()) << name;
        OpenedApfs opened(c);
        ApfsReader& r = opened.reader;
        const fs::ImageFile volume = r.list(r.resolve(""))[0];
        std::map<std::string, fs::ImageFile> entries;
        walk(r, volume, entries);
        std::map<std::string, std::string> seen;
        for (const auto& item : entries) {
            const std::string& path = item.first;
            const fs::ImageFile& e = item.second;  // named, not bound: a lambda below captures it
            // The builder's paths start inside the volume: with a volume named "Files",
            // "Files/docs" becomes "docs".
            const std::string relative = path.substr(volume.path.size() + 1);
            // Looking up a path must give the same entry, field for field, as listing its folder.
            EXPECT_EQ(r.resolve(path), e) << path;
            if (e.directory) {
                seen[relative] = "d";
                EXPECT_TRUE(r.layout(e).segments.empty()) << path;
            } else if (!e.unsupportedReason.empty()) {
                // Links are the only entries allowed to be unsupported, so any other reason on a
                // healthy volume fails here.
                EXPECT_EQ(e.unsupportedReason, "APFS symbolic links are not extracted") << path;
                EXPECT_EQ(errorOf([&] { r.layout(e); }), e.unsupportedReason) << path;
                seen[relative] = "l";
            } else {
                const fs::FileLayout layout = r.layout(e);
                EXPECT_EQ(layout.state, "intact") << path;
                EXPECT_TRUE(layout.gaps.empty()) << path;
                // Digests the rebuilt content, padding included, which is why the size goes along
                // with the layout.
                const std::vector<std::uint8_t> bytes = contentOf(opened.image, layout, e.size);
                seen[relative] = std::to_string(e.size) + " " + core::sha256Hex(bytes.data(), bytes.size());
                EXPECT_EQ(e.modifiedUnix, 1700000000) << path;
            }
        }
        // Comparing whole maps catches entries the reader missed as well as entries the builder
        // never made.
        EXPECT_EQ(seen, expected) << name;
    }
}

TEST(ApfsFiles, LinksStreamsAndHolesAreWhatTheFormatSays) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "files");
    OpenedApfs opened(c);
    ApfsReader& r = opened.reader;
    // Hard links are one inode under several names.
    EXPECT_EQ(r.resolve("Files/links/original.txt").identity, r.resolve("Files/links/hardlink.txt").identity);
    EXPECT_EQ(r.resolve("Files/links/original.txt").identity, r.resolve("Files/docs/another-link.txt").identity);
    // A resource fork is the one named stream of an uncompressed file; compressed files have none.
    const fs::ImageFile fork = r.resolve("Files/fork.txt");
    EXPECT_EQ(fork.namedStreamCount, 1u);
    const std::vector<fs::ImageFile> streams = r.namedStreams(fork);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].streamName, "com.apple.ResourceFork");
    EXPECT_EQ(streams[0].size, 5000u);
    EXPECT_EQ(r.layout(streams[0]).segments.size(), 1u);
    // A compressed file, a file with other attributes and a folder: none of them may show a
    // stream.
    for (const char* path : {"Files/compressed/inline.txt", "Files/attrs.txt", "Files/docs"}) {
        EXPECT_TRUE(r.namedStreams(r.resolve(path)).empty()) << path;
    }
    // Starts from a valid stream entry and changes only the name, so the name alone causes the
    // error.
    fs::ImageFile other = streams[0];
    other.streamName = "user.note";
    EXPECT_EQ(errorOf([&] { r.layout(other); }), "unknown APFS named stream");
    // The inline compressed file decodes into inline bytes.
    const fs::FileLayout inlined = r.layout(r.resolve("Files/compressed/inline.txt"));
    EXPECT_EQ(inlined.inlineBytes.size(), 10000u);
    EXPECT_TRUE(inlined.segments.empty());
    // The hole of sparse.bin: 5 blocks of data, 3 of hole, the rest data.
    const fs::FileLayout sparse = r.layout(r.resolve("Files/sparse.bin"));
    ASSERT_EQ(sparse.segments.size(), 3u);
    EXPECT_TRUE(sparse.segments[1].sparse);
    // The hole covers file bytes 20480 to 32767, and the last segment brings the file to 32768 +
    // 8199 = 40967 bytes.
    EXPECT_EQ(sparse.segments[1].fileOffset, 5u * 4096);
    EXPECT_EQ(sparse.segments[1].length, 3u * 4096);
    EXPECT_EQ(sparse.segments[2].length, 2u * 4096 + 7);  // the tail past the size is not mapped
    // A file without data is complete, not missing.
    EXPECT_EQ(r.layout(r.resolve("Files/docs/empty.txt")).state, "intact");
    // Paths are spelled as listed.
    EXPECT_EQ(errorOf([&] { r.resolve("Files/DOCS"); }),
              "APFS path not found; use the spelling returned by browse: Files/DOCS");
    EXPECT_EQ(errorOf([&] { r.list(r.resolve("Files/readme.txt")); }), "APFS path is not a directory");
}

TEST(ApfsFiles, ACaseSensitiveVolumeListsNamesThatDifferInCase) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "files-cs");
    OpenedApfs opened(c);
    // The two names differ only in case, and the sizes 10 and 20 prove that each path reaches its
    // own file.
    EXPECT_EQ(opened.reader.resolve("Cased/A.txt").size, 10u);
    EXPECT_EQ(opened.reader.resolve("Cased/a.txt").size, 20u);
    EXPECT_FALSE(opened.reader.volumes()[0].caseInsensitive);
}

// The record of (id, type) in the one-node file-system tree of volume 0: where its value lies in
// the image, as a block and an offset in it.
struct RecordAt {
    std::uint64_t block = 0;
    // Byte offset of the value from the start of the block, for use with block() of the container.
    std::size_t value = 0;
};
// Scans the root node from its first entry and returns the first record that matches id, type and,
// if given, name. It works only while the root is a leaf that holds the whole tree. Keys are
// sorted, so for extents the first match is the one with the lowest file offset. The node is a
// copy, and the value's offset in it is what lets a caller edit the same bytes in the container
// itself. If nothing matches, the test is marked as failed and zeros are returned.
RecordAt findRecord(ApfsTestContainer& c, std::uint64_t id, std::uint32_t type, const std::string& name = "") {
    const std::uint64_t root = c.fsRoot();
    auto node = std::make_shared<std::vector<std::uint8_t>>(c.block(root), c.block(root) + 4096);
    const BTreeNodeView view = checkBTreeNode(node, 14, true, 0, 0);
    for (std::uint32_t i = 0; i < view.count; ++i) {
        const Entry e = btreeEntryAt(view, i);
        if (compareFsKey(e.key, e.keyLength, id, type) != 0) continue;
        // compareFsKey looks at id and type only, and a file can have several attributes. An
        // attribute key is 8 bytes of id and type, 2 bytes of name length, then the
        // zero-terminated name, hence the 10.
        if (!name.empty() && std::string(reinterpret_cast<const char*>(e.key) + 10) != name) continue;
        return {root, static_cast<std::size_t>(e.value - node->data())};
    }
    ADD_FAILURE() << "no record " << id << " " << type << " " << name;
    return {};
}

// The first block of the resource fork of the file at `path` of the "compressed" container.
std::uint64_t forkBlock(ApfsTestContainer& c, ApfsReader& r, const std::string& path) {
    // Tree records are keyed by the bare inode number, so the volume slot in the identity is
    // masked off.
    const std::uint64_t inode = r.resolve(path).identity & kInodeMask;
    const RecordAt fork = findRecord(c, inode, 4, "com.apple.ResourceFork");
    // An attribute value starts with 2 bytes of flags and 2 of length; for a fork kept in a
    // stream, the stream's id follows at 4.
    const std::uint64_t stream = core::loadLe64(c.block(fork.block) + fork.value + 4);
    // The extents of the fork are filed under the stream id, not under the file's inode number.
    const RecordAt extent = findRecord(c, stream, 8);
    // The first 8 bytes of an extent value hold its length and flags, the next 8 its first block.
    return core::loadLe64(c.block(extent.block) + extent.value + 8);
}

TEST(ApfsFiles, DamagedExtentsAndCompressedFilesGiveTheirMessages) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "compressed");
    // Taken from the untouched container, so that the edits below can address fork data directly.
    std::uint64_t chunksFork = 0, randomFork = 0;
    {
        OpenedApfs opened(c);
        chunksFork = forkBlock(c, opened.reader, "Packed/chunks.txt");
        randomFork = forkBlock(c, opened.reader, "Packed/random.bin");
    }
    // First entry of the chunk table, 8 bytes each: offset, then length. So table - 4 is the
    // count, table + 4 the length of chunk 0 and table + 8 the offset of chunk 1.
    const std::uint64_t table = 0x10100 + 8;  // the builder's resource data offset, then the count
    struct Case {
        const char* what;
        const char* path;
        std::function<void(ApfsTestContainer&, ApfsReader&)> edit;
        const char* message;
        bool atLayout;  // false: the layout is made, decoding fails
    };
    // Turns an offset within the fork into a block and a place in it, which relies on the fork's
    // blocks being contiguous. The length of chunk 0, at 65804, is in block 16 of the fork at byte
    // 268.
    auto setFork = [](ApfsTestContainer& e, std::uint64_t fork, std::uint64_t at, std::uint32_t value) {
        core::storeLe32(e.block(fork + at / 4096) + at % 4096, value);  // fork data carry no checksum
    };
    // Table faults are found while the layout is made, because that reads the table. A chunk that
    // is merely shorter than its data still passes there and fails when it is decoded.
    const Case cases[] = {
        {"chunk past the resource data", "Packed/chunks.txt",
         [&](ApfsTestContainer& e, ApfsReader&) { setFork(e, chunksFork, table + 8, 0x7FFFFFF0); },
         "APFS compressed chunk lies outside its resource fork", true},
        {"chunk of length 0", "Packed/chunks.txt",
         [&](ApfsTestContainer& e, ApfsReader&) { setFork(e, chunksFork, table + 4, 0); },
         "APFS compressed chunk lies outside its resource fork", true},
        {"table of another size", "Packed/chunks.txt",
         [&](ApfsTestContainer& e, ApfsReader&) { setFork(e, chunksFork, table - 4, 7); },
         "APFS compressed chunk table does not match the file size", true},
        {"zlib stream that does not end", "Packed/chunks.txt",
         [&](ApfsTestContainer& e, ApfsReader&) {
             // Cutting 20 bytes off the recorded length leaves the table valid, but the zlib data
             // now stops before its end.
             const std::uint32_t length = core::loadLe32(e.block(chunksFork + (table + 4) / 4096) + (table + 4) % 4096);
             setFork(e, chunksFork, table + 4, length - 20);
         },
         "invalid deflate data or expanded size", false},
        {"stored chunk of the wrong length", "Packed/random.bin",
         [&](ApfsTestContainer& e, ApfsReader&) {
             // A stored chunk has no stream to run short, so its length must match exactly; one
             // byte less is enough for the error.
             const std::uint32_t length = core::loadLe32(e.block(randomFork + (table + 4) / 4096) + (table + 4) % 4096);
             setFork(e, randomFork, table + 4, length - 1);
         },
         "APFS stored compressed chunk has the wrong length", false},
        {"fork extent past the container", "Packed/chunks.txt",
         [&](ApfsTestContainer& e, ApfsReader& r) {
             const std::uint64_t inode = r.resolve("Packed/chunks.txt").identity & kInodeMask;
             const RecordAt fork = findRecord(e, inode, 4, "com.apple.ResourceFork");
             // The records are looked up in the copy being edited; the reader passed in serves
             // only to turn the path into an inode number.
             const RecordAt extent = findRecord(e, core::loadLe64(e.block(fork.block) + fork.value + 4), 8);
             core::storeLe64(e.block(extent.block) + extent.value + 8, 32767);
             // Tree nodes carry a checksum, unlike fork data, so without this the damaged extent
             // would be reported as a checksum fault.
             e.reseal(extent.block);
         },
         "APFS file extent lies outside its container", true},
        {"decmpfs size of another file", "Packed/inline.txt",
         [&](ApfsTestContainer& e, ApfsReader& r) {
             const RecordAt header =
                 findRecord(e, r.resolve("Packed/inline.txt").identity & kInodeMask, 4, "com.apple.decmpfs");
             // Skips the 4 bytes of attribute header, then the magic and type of the decmpfs
             // header, to reach the uncompressed size. Inline data is decoded while the layout is
             // made, which is why this size error appears there.
             core::storeLe64(e.block(header.block) + header.value + 4 + 8, 2999);
             e.reseal(header.block);
         },
         "invalid deflate data or expanded size", true},
    };
    for (const Case& k : cases) {
        ApfsTestContainer edited = c;
        {
            // This reader stays on the untouched container, so its path lookups do not depend on
            // the edit being made.
            OpenedApfs probe(c);
            k.edit(edited, probe.reader);
        }
        OpenedApfs opened(edited);
        ApfsReader& r = opened.reader;
        const fs::ImageFile file = r.resolve(k.path);
        // The damage must not show in the listing; it may appear only when the content is asked
        // for.
        ASSERT_EQ(file.unsupportedReason, "") << k.what;
        if (k.atLayout) {
            EXPECT_EQ(errorOf([&] { r.layout(file); }), k.message) << k.what;
        } else {
            const fs::FileLayout layout = r.layout(file);
            // Reads the file to its end, so a fault in any chunk is reached.
            EXPECT_EQ(errorOf([&] { contentOf(opened.image, layout, file.size); }), k.message) << k.what;
        }
    }
}

TEST(ApfsFiles, FreeAndUnreadableBlocksBecomeGaps) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "compressed");
    std::uint64_t fork = 0;
    fs::ImageFile file;
    {
        OpenedApfs opened(c);
        fork = forkBlock(c, opened.reader, "Packed/chunks.txt");
        file = opened.reader.resolve("Packed/chunks.txt");
        // Decoding in order reads every chunk once, across chunk ends.
        const fs::FileLayout layout = opened.reader.layout(file);
        ASSERT_EQ(layout.segments.size(), 1u);
        ASSERT_NE(layout.segments[0].decoder, nullptr);
        const std::vector<std::uint8_t> whole = layout.segments[0].decoder->decode(0, file.size);
        // Bytes 65530 to 65541 straddle the chunk end at 65536, six on each side, and must equal
        // the same part of the full decode.
        EXPECT_EQ(layout.segments[0].decoder->decode(65536 - 6, 12),
                  std::vector<std::uint8_t>(whole.begin() + 65530, whole.begin() + 65542));
        // The read starts at the last byte and asks for one more than there is.
        EXPECT_EQ(errorOf([&] { layout.segments[0].decoder->decode(file.size - 1, 2); }),
                  "APFS compressed read outside its file");
    }
    // One unreadable block under the fork: the whole file is missing, nothing decoded.
    {
        // Marks a single block, 20 blocks into the fork, as unreadable; the pair is an offset and
        // a length in the image.
        OpenedApfs opened(c, {{(fork + 20) * 4096, 4096}});
        const fs::FileLayout layout = opened.reader.layout(file);
        EXPECT_EQ(layout.state, "missing");
        EXPECT_EQ(layout.detail, "APFS compressed payload overlaps unreadable or unallocated blocks");
        // The gap is given in file offsets and covers the full uncompressed size, not just the
        // part stored in the bad block.
        EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{0, file.size}}));
    }
    // A plain file over one unreadable block of three is partial.
    OVL_APFS_CONTAINER_OR_SKIP(f, "files");
    OpenedApfs plain(f);
    const fs::ImageFile report = plain.reader.resolve("Files/docs/report.bin");
    // The image offset is read from an undamaged opening first, because the bad region must be
    // known when the second one is made.
    const std::uint64_t at = plain.reader.layout(report).segments[0].imageOffset;
    OpenedApfs damaged(f, {{at + 4096, 4096}});
    const fs::FileLayout layout = damaged.reader.layout(report);
    EXPECT_EQ(layout.state, "partial");
    // The bad block is the file's second, so the gap starts at 4096 in the file, whatever its
    // place in the image.
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{4096, 4096}}));
}

}  // namespace
}  // namespace ovl::fs::apfs
