/*
 * Checks the identity by which two archives count as copies of the same image, together with the
 * manifest and path rules it rests on. replicaCompatibilityText writes the fields that define the
 * image as lines in a fixed order, and replicaCompatibilityId is the SHA-256 of that text. The
 * manifest is validated before an ID is given, so incomplete chunk lists end in an error. The
 * tests start from one small valid manifest and change a field at a time.
 */
#include "integrity/replica_identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "archive/archive_path_rules.h"
#include "base/tool_error.h"
#include "core/digest.h"
#include "test_support/error_text.h"

namespace ovl::integrity {
namespace {

using test::errorOf;

// A manifest that passes validation: the chunks cover 100 and 50 raw bytes, which add up to
// raw_image_size 150. The values in each chunk are its name, compressed size, raw bytes covered
// and hash. Tests edit a fresh copy, so changes do not carry over.
archive::ArchiveManifest twoChunks() {
    archive::ArchiveManifest m;
    m.format.chunk_size = 100;
    m.format.image_base_name = "image.img.zst";
    m.integrity.raw_image_size = 150;
    m.integrity.raw_image_sha256 = std::string(64, 'e');
    m.chunks = {{"image.img.zst.part0001", 40, 100, std::string(64, 'a')},
                {"image.img.zst.part0002", 30, 50, std::string(64, 'b')}};
    return m;
}

TEST(ReplicaCompatibilityText, IsTheCanonicalLinesOfTheImageDefiningFields) {
    // Each line is name, length of the value and the value, so "150" becomes "3:150". The length
    // keeps a value that contains a colon or newline from passing for another field. The text must
    // stay the same byte for byte, since any change here gives existing archives a new ID.
    const std::string expected =
        "schema:26:ostr-drive-vale-replica-v1\n"
        "raw_image_size:3:150\n"
        "raw_image_sha256:64:" +
        std::string(64, 'e') +
        "\n"
        "compression:4:zstd\n"
        "chunk_size:3:100\n"
        "image_base_name:13:image.img.zst\n"
        "chunk_count:1:2\n"
        "chunk[0].filename:22:image.img.zst.part0001\n"
        "chunk[0].compressed_size:2:40\n"
        "chunk[0].raw_covered:3:100\n"
        "chunk[0].sha256:64:" +
        std::string(64, 'a') +
        "\n"
        "chunk[1].filename:22:image.img.zst.part0002\n"
        "chunk[1].compressed_size:2:30\n"
        "chunk[1].raw_covered:2:50\n"
        "chunk[1].sha256:64:" +
        std::string(64, 'b') + "\n";
    EXPECT_EQ(replicaCompatibilityText(twoChunks()), expected);
    EXPECT_EQ(replicaCompatibilityId(twoChunks()), core::sha256Hex(expected.data(), expected.size()));
}

TEST(ReplicaCompatibilityId, DependsOnlyOnTheImageDefiningFields) {
    const std::string id = replicaCompatibilityId(twoChunks());
    // Edits that must keep the ID: facts about the capture, notes, recovery settings and the
    // signature may differ between copies. Hashes are brought to lower case first, so 'B' and 'b'
    // count as the same digit.
    const std::function<void(archive::ArchiveManifest&)> same[] = {
        [](auto& m) { m.capture.date_utc = "2030-01-01T00:00:00Z"; },
        [](auto& m) { m.capture.machine = "other"; },
        [](auto& m) { m.capture.label = "x"; },
        [](auto& m) { m.notes.text = "n"; },
        [](auto& m) { m.par2.redundancy_percent = 5; },
        [](auto& m) { m.format.frame_span_bytes = 7; },
        [](auto& m) { m.signature.file = "manifest.toml.p7s"; },
        [](auto& m) { m.chunks[1].sha256 = std::string(64, 'B'); },
        [](auto& m) { m.integrity.raw_image_sha256 = std::string(64, 'E'); },
    };
    for (const auto& edit : same) {
        archive::ArchiveManifest m = twoChunks();
        edit(m);
        EXPECT_EQ(replicaCompatibilityId(m), id);
    }
    // Edits that must change the ID although each manifest is still valid. Swapping the chunks
    // alters neither the total nor the set of names, so that edit shows that the order of the
    // chunks is part of the identity.
    const std::function<void(archive::ArchiveManifest&)> different[] = {
        [](auto& m) { m.chunks[0].sha256[63] = 'f'; },
        [](auto& m) { m.chunks[0].compressed_size = 41; },
        [](auto& m) { std::swap(m.chunks[0], m.chunks[1]); },
        [](auto& m) { m.chunks[1].filename = "image.img.zst.part0003"; },
        [](auto& m) { m.format.compression = "zst"; },
        [](auto& m) { m.format.image_base_name = "img"; },
        [](auto& m) { m.format.chunk_size = 101; },
    };
    for (const auto& edit : different) {
        archive::ArchiveManifest m = twoChunks();
        edit(m);
        EXPECT_NE(replicaCompatibilityId(m), id);
    }
    // Both separators give the same ID, because names are normalized to "/" before they go into
    // the text.
    archive::ArchiveManifest backslash = twoChunks();
    backslash.chunks[0].filename = "dir\\image.img.zst.part0001";
    archive::ArchiveManifest slash = twoChunks();
    slash.chunks[0].filename = "dir/image.img.zst.part0001";
    EXPECT_EQ(replicaCompatibilityId(backslash), replicaCompatibilityId(slash));
}

TEST(ValidateManifestChunks, RefusesIncompleteListsWithTheFirstFault) {
    // Messages number chunks from 1, so an edit of chunks[1] is reported as "chunk 2", unlike the
    // ID text, which counts from 0.
    const struct {
        std::function<void(archive::ArchiveManifest&)> edit;
        std::string message;
    } cases[] = {
        {[](auto& m) { m.chunks.clear(); }, "archive manifest has no image chunks"},
        {[](auto& m) { m.chunks[1].filename = "../x"; }, "chunk 2 filename contains a traversal path component"},
        {[](auto& m) { m.chunks[0].sha256 = "abc"; }, "chunk 1 SHA-256 must be exactly 64 hexadecimal characters"},
        {[](auto& m) { m.chunks[1].compressed_size = 0; }, "chunk 2 has zero compressed size"},
        {[](auto& m) { m.chunks[0].raw_covered = 0; }, "chunk 1 covers zero raw bytes"},
        {[](auto& m) { m.chunks[1].filename = "IMAGE.img.zst.part0001"; },
         "archive manifest has duplicate chunk path: IMAGE.img.zst.part0001"},
        {[](auto& m) {
             // The sum UINT64_MAX + 1 would wrap to 0. The overflow has to be noticed while
             // adding, or the fault would be reported as a total that does not match 150.
             m.chunks[0].raw_covered = UINT64_MAX;
             m.chunks[1].raw_covered = 1;
         },
         "archive chunk raw byte total overflows uint64"},
        {[](auto& m) { m.integrity.raw_image_size = 151; },
         "archive chunk raw byte total does not match raw_image_size"},
        {[](auto& m) { m.integrity.raw_image_sha256 = ""; },
         "archive raw image SHA-256 must be exactly 64 hexadecimal characters"},
    };
    for (const auto& c : cases) {
        archive::ArchiveManifest m = twoChunks();
        c.edit(m);
        // Goes through replicaCompatibilityId, which shows that a faulty manifest is refused there
        // and gets no ID.
        EXPECT_EQ(errorOf([&] { replicaCompatibilityId(m); }), c.message);
    }
}

TEST(ValidateRelativePath, RulesInTheirOrder) {
    EXPECT_EQ(archive::validateRelativePath("a\\b/c.bin", "p"), "a/b/c.bin");
    // Names close to the reserved ones are accepted: "null" is not "nul", com0 is not reserved
    // here, and "aux1" has a digit too many.
    EXPECT_EQ(archive::validateRelativePath(".hidden/null/com0/aux1", "p"), ".hidden/null/com0/aux1");
    EXPECT_EQ(archive::validateRelativePath(std::string(32767, 'x'), "p").size(), 32767u);
    // Some paths break two rules, and the message shows which is checked first: "../a" with a
    // control character is reported for the character, not for the traversal. The limit lies
    // between 32767 characters, accepted above, and 32768.
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {"", "p is empty"},
        {std::string(32768, 'x'), "p is too long"},
        {"/a", "p must be a non-empty relative file path"},
        {"a/", "p must be a non-empty relative file path"},
        {"\\a", "p must be a non-empty relative file path"},
        {"C:x", "p contains a Windows-invalid filename character"},
        {"../a\x01", "p contains a control character"},
        {"a\x7F", "p contains a control character"},
        {"a//b", "p contains an empty path component"},
        {"a/./b", "p contains a traversal path component"},
        {"a/../b", "p contains a traversal path component"},
        {"a/...", "p contains a Windows-ambiguous path component"},
        {"a./b", "p contains a Windows-ambiguous path component"},
        {"b /c", "p contains a Windows-ambiguous path component"},
        {"a/\xC0\xAF", "relative path component is not valid UTF-8"},
        {"nul.txt", "p contains a reserved Windows device name"},
        {"x/AUX", "p contains a reserved Windows device name"},
        {"Lpt1.log", "p contains a reserved Windows device name"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { archive::validateRelativePath(c.path, "p"); }), c.message);
    // The key ignores letter case and the kind of separator, so names that would meet in one file
    // on a case-insensitive system count as duplicates.
    EXPECT_EQ(archive::memberPathKey("Dir\\File.BIN"), archive::memberPathKey("dir/file.bin"));
    EXPECT_EQ(archive::normalizeSha256Hex(std::string(64, 'A'), "d"), std::string(64, 'a'));
    EXPECT_EQ(errorOf([] { archive::normalizeSha256Hex(std::string(65, 'a'), "d"); }),
              "d must be exactly 64 hexadecimal characters");
    // The length is right at 64 and just the last character is no hex digit, so this reaches the
    // check of the characters.
    EXPECT_EQ(errorOf([] { archive::normalizeSha256Hex(std::string(63, 'a') + "g", "d"); }),
              "d must be exactly 64 hexadecimal characters");
    // The part before the first dot decides, in any letter case: "Com1.tar.gz" is judged as
    // "Com1". In ".con" that part is empty, and "com10" has one digit more than the reserved
    // names.
    EXPECT_TRUE(archive::isReservedDeviceName(u"Com1.tar.gz"));
    EXPECT_FALSE(archive::isReservedDeviceName(u".con"));
    EXPECT_FALSE(archive::isReservedDeviceName(u"com10"));
    EXPECT_FALSE(archive::isReservedDeviceName(u"conin$"));
}

}  // namespace
}  // namespace ovl::integrity
