#include "archive/bag_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "archive/manifest_writer.h"
#include "base/tool_error.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;

std::string refusal(const fs::path& archive, const fs::path& bag) {
    return test::errorOf([&] { exportBag(archive, bag); });
}

// The record with an image the manifest check accepts: one chunk (never read by the export)
// covering all of it.
ArchiveManifest describingAnImage(ArchiveManifest m = {}) {
    m.format.chunk_size = std::uint64_t{1} << 30;
    m.integrity.raw_image_sha256 = std::string(64, 'e');
    m.integrity.raw_image_size = 4096;
    m.chunks = {{"image.img.zst.part0001", 100, 4096, std::string(64, 'a')}};
    return m;
}

void writeSoundManifest(const fs::path& archive, const ArchiveManifest& m = {}) {
    fs::create_directories(archive);
    writeManifest(archive, describingAnImage(m));
}

// MANIFEST.sha256 over every regular file of the archive but the log and the list, reached
// without a link: an archive without its list is refused, as verify refuses it.
std::string writeChecksumList(const fs::path& archive) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(archive)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        const std::string name = entry.path().lexically_relative(archive).generic_string();
        if (name != "archive.log" && name != "MANIFEST.sha256") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += test::listLine(test::readFileText(archive / name), name);
    test::writeText(archive / "MANIFEST.sha256", text);
    return text;
}

TEST(BagExport, PathAndTagValueEncoding) {
    EXPECT_EQ(percentEncodeManifestPath("specs/a b.txt"), "specs/a b.txt");
    EXPECT_EQ(percentEncodeManifestPath("100%\r\n%0A"), "100%25%0D%0A%250A");
    EXPECT_EQ(percentEncodeManifestPath("caf\xc3\xa9\\x"), "caf\xc3\xa9\\x");
    EXPECT_EQ(flattenTagValue("one\ntwo\r\nthree\tfour"), "one two  three\tfour");
    EXPECT_EQ(flattenTagValue(""), "");
}

// An archive of four files: manifest.toml, its list and two of 20 and 30 bytes.
TEST(BagExport, PayloadOxumCountsBytesAndFiles) {
    test::TempDir root;
    const fs::path archive = root.path() / "archive";
    writeSoundManifest(archive);
    test::writeText(archive / "a.bin", std::string(20, 'a'));
    test::writeText(archive / "specs" / "b.bin", std::string(30, 'b'));
    const std::uint64_t bytes = fs::file_size(archive / "manifest.toml") + writeChecksumList(archive).size() + 50;
    const BagExportResult result = exportBag(archive, root.path() / "bag");
    EXPECT_EQ(result.bagDir, root.path() / "bag");
    EXPECT_EQ(result.payloadFiles, 4u);
    EXPECT_EQ(result.payloadBytes, bytes);
    const std::string info = test::readFileText(root.path() / "bag" / "bag-info.txt");
    EXPECT_NE(info.find("\nPayload-Oxum: " + std::to_string(bytes) + ".4\n"), std::string::npos) << info;
    EXPECT_NE(
        info.find("\nExternal-Description: Ostrandvale archive of a whole drive: unknown model, 0 B, captured . "),
        std::string::npos)
        << info;
    EXPECT_EQ(info.find("External-Identifier"), std::string::npos);
    EXPECT_EQ(info.find("Source-Organization"), std::string::npos);
}

// Values from manifest.toml, which whoever owns the archive may write, reach bag-info.txt as text
// a terminal shows as it is: escape sequences and other control characters are escaped as the log
// escapes them.
TEST(BagExport, TagValuesCarryNoControlCharacters) {
    const struct Case {
        const char* value;
        const char* shown;
    } cases[] = {
        {"t\x1b]0;title\x07\x1b[31mred", "t\\x1b]0;title\\x07\\x1b[31mred"},
        {"tab\there\x7f", "tab\\x09here\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\x9b31m"},
        {"first\nsecond caf\xc3\xa9", "first second caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        test::TempDir root;
        const fs::path archive = root.path() / "archive";
        ArchiveManifest m;
        m.capture.label = c.value;
        m.provenance.owner = c.value;
        writeSoundManifest(archive, m);
        writeChecksumList(archive);
        exportBag(archive, root.path() / "bag");
        const std::string info = test::readFileText(root.path() / "bag" / "bag-info.txt");
        EXPECT_NE(info.find("\nInternal-Sender-Identifier: " + std::string(c.shown) + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("\nSource-Organization: " + std::string(c.shown) + "\n"), std::string::npos) << info;
    }
}

TEST(BagExport, WholeArchiveBecomesPayloadWithTagFiles) {
    test::TempDir root;
    const fs::path archive = root.path() / "archive";
    ArchiveManifest m;
    m.capture = {"2024-05-01T09:30:00Z", "PC", "first\nsecond", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"};
    m.source_drive.model = "WDC\r\nWD10";
    m.source_drive.size_bytes = 1073741824;
    m.provenance.owner = "Ann";
    m.provenance.why_archived = "photos\nand letters";
    writeSoundManifest(archive, m);
    const std::string manifestToml = test::readFileText(archive / "manifest.toml");
    const std::pair<const char*, std::string> files[] = {
        {"archive.log", "log line\n"},       {"RECOVERY.md", "guide"}, {"specs/a.txt", "spec a"},
        {"specs/archive.log", "nested log"}, {"sub/deeper/file", ""},  {"100%.txt", "percent"},
    };
    for (const auto& [name, content] : files) test::writeText(archive / name, content);
    fs::create_directories(archive / "empty" / "folder");
    fs::create_symlink("specs/a.txt", archive / "alias");        // never followed: its target is copied as itself
    fs::create_symlink("missing", archive / "dangling");         // no target: not a file
    fs::create_directory_symlink("specs", archive / "linkdir");  // not descended into
    const std::string list = writeChecksumList(archive);

    const fs::path bag = root.path() / "out" / "bag";
    const BagExportResult result = exportBag(archive, bag);
    EXPECT_EQ(result.payloadFiles, 8u);

    // Payload order: entries sorted by path as text, element by element; "alias" is no file.
    const std::vector<std::pair<std::string, std::string>> payload = {
        {"100%.txt", "percent"},
        {"MANIFEST.sha256", list},
        {"RECOVERY.md", "guide"},
        {"archive.log", "log line\n"},
        {"manifest.toml", manifestToml},
        {"specs/a.txt", "spec a"},
        {"specs/archive.log", "nested log"},
        {"sub/deeper/file", ""},
    };
    std::string expectedManifest;
    std::uint64_t bytes = 0;
    for (const auto& [name, content] : payload) {
        EXPECT_EQ(test::readFileText(bag / "data" / name), content) << name;
        expectedManifest += test::sha256Of(content) + "  data/" + percentEncodeManifestPath(name) + "\n";
        bytes += content.size();
    }
    EXPECT_EQ(result.payloadBytes, bytes);
    EXPECT_EQ(test::readFileText(bag / "manifest-sha256.txt"), expectedManifest);
    EXPECT_NE(expectedManifest.find("  data/100%25.txt\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(bag / "data" / "empty"));
    EXPECT_FALSE(fs::exists(bag / "data" / "alias"));
    EXPECT_FALSE(fs::exists(bag / "data" / "linkdir"));
    EXPECT_FALSE(fs::exists(bag / "data" / "dangling"));

    const std::string bagit = test::readFileText(bag / "bagit.txt");
    EXPECT_EQ(bagit, "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n");
    const std::string info = test::readFileText(bag / "bag-info.txt");
    const std::regex expectedInfo(
        "Bag-Software-Agent: ostrandvale-cli " OVL_VERSION
        " <https://ostrandvale\\.invalid/>\n"
        "Bagging-Date: [0-9]{4}-[0-9]{2}-[0-9]{2}\n"
        "Payload-Oxum: " +
        std::to_string(bytes) +
        "\\.8\n"
        "External-Identifier: 6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b\n"
        "Internal-Sender-Identifier: first second\n"
        "External-Description: Ostrandvale archive of a whole drive: WDC  WD10, 1\\.00 GiB, captured "
        "2024-05-01T09:30:00Z\\. A raw image in zstd chunks with SHA-256 and PAR2 recovery data; RECOVERY\\.md "
        "inside describes reassembly with ordinary tools\\.\n"
        "Source-Organization: Ann\n"
        "Internal-Sender-Description: photos and letters\n");
    EXPECT_TRUE(std::regex_match(info, expectedInfo)) << info;
    EXPECT_EQ(test::readFileText(bag / "tagmanifest-sha256.txt"),
              test::listLine(bagit, "bagit.txt") + test::listLine(info, "bag-info.txt") +
                  test::listLine(expectedManifest, "manifest-sha256.txt"));
    // Only the four tag files and data/ stand in the bag; no temporary was left behind.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(bag)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"bag-info.txt", "bagit.txt", "data", "manifest-sha256.txt",
                                            "tagmanifest-sha256.txt"}));
}

TEST(BagExport, RefusesBeforeTheBagExists) {
    test::TempDir root;
    const fs::path archive = root.path() / "archive";
    writeSoundManifest(archive);
    writeChecksumList(archive);
    test::writeText(root.path() / "outside.txt", "secret");
    const fs::path bag = root.path() / "bag";
    const std::string archiveText = archive.string();

    const fs::path noManifest = root.path() / "no-manifest";
    fs::create_directories(noManifest);
    const fs::path manifestFolder = root.path() / "manifest-folder";
    fs::create_directories(manifestFolder / "manifest.toml");
    EXPECT_EQ(refusal(noManifest, bag), "not a completed archive (no manifest.toml): " + noManifest.string());
    EXPECT_EQ(refusal(manifestFolder, bag), "not a completed archive (no manifest.toml): " + manifestFolder.string());

    const fs::path existing = root.path() / "existing";
    fs::create_directories(existing);
    EXPECT_EQ(refusal(archive, existing), "bag directory already exists: " + existing.string());
    EXPECT_TRUE(fs::is_empty(existing));
    const fs::path danglingBag = root.path() / "dangling-bag";
    fs::create_symlink(root.path() / "nowhere", danglingBag);
    EXPECT_EQ(refusal(archive, danglingBag), "bag directory already exists: " + danglingBag.string());
    EXPECT_FALSE(fs::exists(root.path() / "nowhere"));

    EXPECT_EQ(refusal(archive, archive / "bag"),
              "bag directory lies inside the archive directory: " + archiveText + "/bag");
    EXPECT_EQ(refusal(archive, archive / "x" / ".." / "y"),
              "bag directory lies inside the archive directory: " + archiveText + "/x/../y");
    EXPECT_FALSE(fs::exists(archive / "bag"));
    EXPECT_FALSE(fs::exists(archive / "y"));

    // An archive without its list is refused in verify's words, whatever else it holds.
    const std::string list = test::readFileText(archive / "MANIFEST.sha256");
    fs::remove(archive / "MANIFEST.sha256");
    test::writeText(archive / "stray.txt", "another account's");
    const std::string missing = refusal(archive, bag);
    EXPECT_EQ(missing.rfind("MANIFEST.sha256 not found in " + archiveText +
                                ": the archive cannot be checked without "
                                "it, so no bag was written; ",
                            0),
              0u)
        << missing;
    EXPECT_FALSE(fs::exists(bag));
    fs::remove(archive / "stray.txt");
    test::writeText(archive / "MANIFEST.sha256", list);

    // A link planted in the archive, absolute or relative: within the archive's boundary, as the
    // command exports, it is refused.
    {
        const platform::FolderBoundary boundary(archive);
        fs::create_symlink(root.path() / "outside.txt", archive / "leak");
        EXPECT_EQ(refusal(archive, bag),
                  "archive member path passes through a symbolic link: " + archiveText + "/leak");
        fs::remove(archive / "leak");
        fs::create_symlink("../outside.txt", archive / "relative-leak");
        EXPECT_EQ(refusal(archive, bag),
                  "archive member path passes through a symbolic link: " + archiveText + "/relative-leak");
        fs::remove(archive / "relative-leak");
        EXPECT_FALSE(fs::exists(bag));
    }

    // A name no UTF-8 tag file can hold: the message keeps its bytes, which the log shows as \xNN.
    test::writeText(archive / "bad\xff.bin", "x");
    EXPECT_EQ(refusal(archive, bag), "cannot name a file in the bag whose name is not valid UTF-8: bad\xff.bin");
    EXPECT_FALSE(fs::exists(bag));
    fs::remove(archive / "bad\xff.bin");

    // A manifest the reader refuses, or one that describes no image, stops the export before the
    // bag is made.
    test::writeText(archive / "manifest.toml", "[format]\nschema = \"ostrandvale-manifest-v2\"\n");
    EXPECT_EQ(refusal(archive, bag), "unsupported manifest [format].schema: ostrandvale-manifest-v2");
    test::writeText(archive / "manifest.toml", "[format]\nchunk_size = 1073741824\n");
    EXPECT_EQ(refusal(archive, bag), "invalid manifest.toml in " + archiveText +
                                         ": archive raw image SHA-256 must be exactly 64 hexadecimal characters");
    EXPECT_FALSE(fs::exists(bag));
}

// A bag records the bytes it holds, so a bag of a damaged file would validate: a file that is not
// what MANIFEST.sha256 lists ends the export naming it and pointing to repair, and the bag made so
// far is taken away again, the folders it made with it. A file the list does not name (the log,
// the list itself) is copied as it stands.
TEST(BagExport, AFileThatDoesNotMatchTheChecksumListLeavesNoBag) {
    test::TempDir root;
    const fs::path archive = root.path() / "archive";
    writeSoundManifest(archive);
    test::writeText(archive / "a.bin", "a");
    test::writeText(archive / "specs" / "deeper" / "b.bin", "b");
    test::writeText(archive / "z.bin", "z");
    test::writeText(archive / "MANIFEST.sha256",
                    test::listLine("a", "a.bin") +
                        test::listLine(test::readFileText(archive / "manifest.toml"), "manifest.toml") +
                        test::listLine("b", "specs/deeper/b.bin") + test::listLine("z", "z.bin"));
    test::writeText(archive / "archive.log", "log\n");
    const struct {
        const char* file;
        const char* damaged;
    } cases[] = {{"a.bin", "A"}, {"specs/deeper/b.bin", "B"}, {"z.bin", "Z"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string good = test::readFileText(archive / c.file);
        test::writeText(archive / c.file, c.damaged);
        const fs::path bag = root.path() / "new" / "bag";
        EXPECT_EQ(refusal(archive, bag),
                  "SHA-256 mismatch for " + (archive / c.file).string() + " (expected " + test::sha256Of(good) +
                      ", got " + test::sha256Of(c.damaged) +
                      "): the archive does not match MANIFEST.sha256, so no bag was written; run \"ostrandvale-cli "
                      "repair " +
                      archive.string() + "\" and export it again");
        EXPECT_FALSE(fs::exists(bag));
        EXPECT_TRUE(fs::is_empty(root.path() / "new"));
        test::writeText(archive / c.file, good);
    }
    // Repaired, it exports; the unlisted log goes into the bag as it stands.
    const BagExportResult result = exportBag(archive, root.path() / "bag");
    EXPECT_EQ(result.payloadFiles, 6u);
    EXPECT_EQ(test::readFileText(root.path() / "bag" / "data" / "archive.log"), "log\n");
}

TEST(BagExport, ArchiveReachedThroughALinkExportsItsFiles) {
    test::TempDir root;
    const fs::path archive = root.path() / "real";
    writeSoundManifest(archive);
    test::writeText(archive / "specs" / "x", "x");
    writeChecksumList(archive);
    fs::create_directory_symlink(archive, root.path() / "linked");
    const BagExportResult result = exportBag(root.path() / "linked", root.path() / "bag");
    EXPECT_EQ(result.payloadFiles, 3u);
    EXPECT_EQ(test::readFileText(root.path() / "bag" / "data" / "specs" / "x"), "x");
}

}  // namespace
}  // namespace ovl::archive
