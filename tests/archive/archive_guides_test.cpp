/*
 * Checks the two guide documents an archive carries, README.txt and RECOVERY.md, in three stages.
 * The first tests read the texts built into the program and hold them to fixed wording, line ends
 * and heading order. The next ones write the documents into temporary archive folders and compare
 * the files and the captured warnings with what is expected. The last ones damage or remove
 * documents after a checksum list was built, then see whether the preflight restores them,
 * refuses, or reports them. The built-in texts are the yardstick throughout, so a change to their
 * wording can fail tests in the first stage.
 */
#include "archive/archive_guides.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/checksum_list.h"
#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::readFileText;
using test::writeText;

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// is found twice in "aaa". The texts sought here cannot overlap themselves, so the result is the
// plain number of occurrences.
std::size_t countOf(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would compare as less than
        // 0x80; the cast makes the test hold on every platform.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

TEST(GuideTexts, AreAsciiWithTheirOwnLineEnds) {
    const std::string_view readme = readmeText();
    EXPECT_TRUE(isAscii(readme));
    // The README uses bare line feeds, while RECOVERY.md below uses carriage return and line feed.
    EXPECT_EQ(countOf(readme, "\r"), 0u);
    // Pins the length of the text: adding or dropping a README line means changing this number
    // too.
    EXPECT_EQ(countOf(readme, "\n"), 27u);
    // Every file a completed archive may hold is in its layout, the image catalog included.
    EXPECT_NE(readme.find("\n  image-files.tsv      optional catalog of the files in the image\n"),
              std::string_view::npos);
    // The chunk files are named by a pattern that leaves out the PAR2 files beside them.
    EXPECT_NE(readme.find("\n  image.img.zst.part[0-9][0-9][0-9][0-9]\n"), std::string_view::npos);
    EXPECT_EQ(readme.find("part*"), std::string_view::npos);
    EXPECT_TRUE(readme.starts_with("Ostrandvale archive directory\n=============================\n"));
    EXPECT_TRUE(readme.ends_with("read RECOVERY.md.\n"));

    const std::string_view recovery = recoveryText();
    EXPECT_TRUE(isAscii(recovery));
    EXPECT_TRUE(recovery.starts_with("# Ostrandvale Independent Recovery and Format Reference\r\n"));
    EXPECT_TRUE(recovery.ends_with("\r\n"));
    // Every line feed follows a carriage return, and no carriage return stands alone.
    EXPECT_EQ(countOf(recovery, "\r\n"), countOf(recovery, "\n"));
    // The two counts work together. "a\r\nb\r" has one pair and one line feed, so it passes the
    // check above, but its two carriage returns fail this one.
    EXPECT_EQ(countOf(recovery, "\r"), countOf(recovery, "\n"));
    // This bars the character from the whole guide, so ordinary prose or a sample command
    // containing an at sign would fail here as well.
    EXPECT_EQ(recovery.find('@'), std::string_view::npos) << "a placeholder was left in the text";
    // The version comes from the zstd library the test runs with, so the guide must name that same
    // one. The closing " |" ends the table cell; without it a longer version that merely begins
    // with the same digits would pass.
    EXPECT_NE(recovery.find(std::string("written by libzstd ") + ZSTD_versionString() + " |"), std::string_view::npos);
    // OVL_VERSION is joined to its neighbours as a string literal, and the full stop after it
    // marks where the version must end.
    EXPECT_NE(recovery.find("ostrandvale-cli " OVL_VERSION "."), std::string_view::npos);
    EXPECT_NE(recovery.find("\"ostrandvale-manifest-v1\""), std::string_view::npos);
}

TEST(GuideTexts, RecoveryHeadingsComeInTheirOrder) {
    const std::string_view recovery = recoveryText();
    // The leading line feed and the trailing carriage return tie each entry to a whole line: a
    // deeper heading level or extra words after the title do not match.
    const char* headings[] = {"\n## Read this first\r",
                              "\n## Recovery overview\r",
                              "\n## Archive directory layout\r",
                              "\n## 1. Determine archive state\r",
                              "\n## 2. Verify an optional manifest signature\r",
                              "\n## 3. Verify MANIFEST.sha256\r",
                              "\n## 4. Repair compressed chunks\r",
                              "\n### Prefer a verified replica\r",
                              "\n### Use the chunk's PAR2 set\r",
                              "\n## 5. Reconstruct and verify the raw image\r",
                              "\n## 6. Account for source read errors\r",
                              "\n## 7. Inspect, mount, or extract read-only\r",
                              "\n### Windows\r",
                              "\n### Linux\r",
                              "\n### macOS\r",
                              "\n### Forensic and extraction tools\r",
                              "\n## 8. Interpret and verify files.sha256\r",
                              "\n## 9. Chunks damaged beyond repair\r",
                              "\n### Recovering the undamaged frames of a damaged chunk\r",
                              "\n## 10. Captures with capture-state.toml\r",
                              "\n## 11. Encryption and proprietary formats\r",
                              "\n## 12. Manifest schema reference\r",
                              "\n### Core tables\r",
                              "\n### Optional provenance and damage tables\r",
                              "\n### Compatibility rules\r",
                              "\n## 13. Format and implementation identifiers\r",
                              "\n## Final checklist\r"};
    std::size_t last = 0;
    for (const char* heading : headings) {
        // Searches from the start of the text and not from the previous heading, so a heading that
        // moved up is reported as out of order, not as absent.
        const std::size_t at = recovery.find(heading);
        // Has to stop the test: npos is the largest possible value, so it would pass the order
        // check below and then make every later heading fail.
        ASSERT_NE(at, std::string_view::npos) << heading;
        EXPECT_GT(at, last) << heading;
        last = at;
    }
}

// Whoever follows the guide mounts the image so that nothing in it runs or acts with the rights
// it claims: every mount command line carries ro, nosuid, nodev and noexec.
TEST(GuideTexts, RecoveryMountsTheImageWithoutSetuidDevicesOrPrograms) {
    const std::string_view recovery = recoveryText();
    std::size_t mounts = 0;
    for (std::size_t at = 0; at < recovery.size();) {
        // Counts on the text ending with a line end, which the first test checks. Each search then
        // succeeds, and stepping two characters past it lands on the next line or on the end of
        // the text, where the loop stops.
        const std::size_t end = recovery.find("\r\n", at);
        const std::string_view line = recovery.substr(at, end - at);
        at = end + 2;
        // The trailing space limits this to mount command lines; "sudo umount" does not match
        // either.
        if (line.find("sudo mount ") == std::string_view::npos) continue;
        ++mounts;
        // The spaces on both sides make this the complete option list in this order. A command
        // with a further option, such as "ro,nosuid,nodev,noexec,loop", fails until this text is
        // changed along with it.
        EXPECT_NE(line.find(" -o ro,nosuid,nodev,noexec "), std::string_view::npos) << line;
    }
    // Without this, a guide with no mount command at all would pass, since the loop would have
    // checked nothing.
    EXPECT_GE(mounts, 1u);
}

// A pause commits a chunk shorter than chunk_size that is not the last one, so the schema
// reference sends a reader to raw_covered to find the chunk that holds an offset.
TEST(GuideTexts, RecoveryFindsAnOffsetByRawCoveredNotByChunkSize) {
    const std::string_view recovery = recoveryText();
    constexpr std::string_view row = "\n| `[format]` | `chunk_size` | ";
    // A row that is missing would make the position computed next meaningless, and a second one
    // would go unread, so the test ends here unless there is exactly one.
    ASSERT_EQ(countOf(recovery, row), 1u);
    const std::size_t from = recovery.find(row) + row.size();
    // The rest of the table row after the field name, up to its line end, so that the phrases
    // below must stand in this row and not just somewhere in the guide.
    const std::string_view meaning = recovery.substr(from, recovery.find("\r\n", from) - from);
    EXPECT_NE(meaning.find("any chunk may be shorter"), std::string_view::npos) << meaning;
    EXPECT_NE(meaning.find("a pause"), std::string_view::npos) << meaning;
    EXPECT_NE(meaning.find("adding up the `raw_covered` values"), std::string_view::npos) << meaning;
}

// Runs `action` with standard error captured and returns what it wrote.
template <typename Action>
std::string stderrOf(Action&& action) {
    testing::internal::CaptureStderr();
    try {
        action();
    } catch (...) {
        // GoogleTest allows one stderr capture at a time. Fetching the text ends this one, so that
        // the next call can start its own; the exception then goes on to the caller, which may be
        // expecting it.
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

TEST(WriteArchiveGuides, WithoutAGuideFolderUsesTheBuildsTextsAndSaysSo) {
    test::TempDir archive;
    test::TempDir guide;
    // The folder "none" is never created, so both the external guide and the specs folder are
    // missing.
    const std::string log = stderrOf([&] { writeArchiveGuides(archive.path(), guide.path() / "none"); });
    EXPECT_EQ(readFileText(archive.path() / "README.txt"), readmeText());
    EXPECT_EQ(readFileText(archive.path() / "RECOVERY.md"), recoveryText());
    EXPECT_NE(log.find("WARN  external RECOVERY.md unavailable; using embedded build-time guide. Source: " +
                       (guide.path() / "none" / "RECOVERY.md").string() + " (No such file or directory)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN  format specifications not found at " + (guide.path() / "none" / "specs").string() +
                       "; this archive will not carry its own copies of the PAR2, Zstandard, SHA-256, TOML, and MD5 "
                       "specifications. The archive is complete and RECOVERY.md is present.\n"),
              std::string::npos)
        << log;
    // Both warnings are matched in full above, so a count of two means no further one was written.
    EXPECT_EQ(countOf(log, "WARN"), 2u) << log;
    EXPECT_FALSE(fs::exists(archive.path() / "specs"));
}

TEST(WriteArchiveGuides, TakesOnlyAnIdenticalExternalCopy) {
    const std::string recovery(recoveryText());
    std::string oneByteOff = recovery;
    // Flips the lowest bit of one byte, which keeps the length the same: a comparison by size
    // alone would take this copy for the real one.
    oneByteOff[100] = static_cast<char>(oneByteOff[100] ^ 1);
    const struct {
        const char* name;
        std::string external;  // empty: a folder named RECOVERY.md
        std::string warning;
    } cases[] = {
        {"identical", recovery, ""},
        {"one byte differs", oneByteOff,
         "external RECOVERY.md is not the version-matched guide; using embedded build-time guide (content does not "
         "match this Ostrandvale build)"},
        {"other length", recovery + "\r\n",
         "external RECOVERY.md is not the version-matched guide; using embedded build-time guide (content does not "
         "match this Ostrandvale build)"},
        {"a folder", "", "external RECOVERY.md unavailable; using embedded build-time guide. Source: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir archive;
        test::TempDir guide;
        if (c.external.empty()) {
            fs::create_directories(guide.path() / "RECOVERY.md");
        } else {
            writeText(guide.path() / "RECOVERY.md", c.external);
        }
        const std::string log = stderrOf([&] { writeArchiveGuides(archive.path(), guide.path()); });
        // Holds in every case: whatever the external copy is, the archive ends up with the
        // built-in text.
        EXPECT_EQ(readFileText(archive.path() / "RECOVERY.md"), recovery);
        if (c.warning.empty()) {
            // Looks for this phrase alone and does not ask for an empty log, because the guide
            // folder has no specs folder here and other lines may appear.
            EXPECT_EQ(log.find("external RECOVERY.md"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        }
        if (c.external.empty()) {
            // A folder in the file's place is reported as "not found", whereas a path that does
            // not exist gives the system's own error text, as the test before this one shows.
            EXPECT_NE(log.find((guide.path() / "RECOVERY.md").string() + " (not found)\n"), std::string::npos) << log;
        }
    }
}

TEST(WriteArchiveGuides, CopiesTheRegularFilesOfTheSpecsFolder) {
    test::TempDir archive;
    test::TempDir guide;
    writeText(guide.path() / "specs" / "rfc8878-zstandard.txt", "zstd");
    writeText(guide.path() / "specs" / "README.md", "provenance");
    writeText(guide.path() / "specs" / "nested" / "ignored.txt", "no");
    // A file of the same name already in the archive must give way to the guide folder's copy.
    writeText(archive.path() / "specs" / "README.md", "older copy");
    const std::string log = stderrOf([&] { writeArchiveGuides(archive.path(), guide.path()); });
    // Two, not three: the file in the nested folder is neither copied nor counted.
    EXPECT_NE(log.find("INFO  Wrote 2 format specification(s) to specs/\n"), std::string::npos) << log;
    EXPECT_EQ(readFileText(archive.path() / "specs" / "rfc8878-zstandard.txt"), "zstd");
    EXPECT_EQ(readFileText(archive.path() / "specs" / "README.md"), "provenance");
    EXPECT_FALSE(fs::exists(archive.path() / "specs" / "nested"));
}

TEST(WriteArchiveGuides, FailsWhenTheDocumentsCannotBeWritten) {
    test::TempDir archive;
    test::TempDir guide;
    // A folder with something in it stands where the file must go, so it can be neither written as
    // a file nor cleared by a plain remove.
    fs::create_directories(archive.path() / "README.txt" / "blocker");
    EXPECT_THROW(stderrOf([&] { writeArchiveGuides(archive.path(), guide.path()); }), ToolError);

    // With README.txt free again, the second attempt can only fail over RECOVERY.md, whose message
    // is checked below.
    fs::remove_all(archive.path() / "README.txt");
    fs::create_directories(archive.path() / "RECOVERY.md" / "blocker");
    try {
        stderrOf([&] { writeArchiveGuides(archive.path(), guide.path()); });
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "failed to write embedded RECOVERY.md");
    }
}

// An archive whose list covers both documents as this build writes them.
fs::path makeArchive(const test::TempDir& dir) {
    writeText(dir.path() / "README.txt", readmeText());
    writeText(dir.path() / "RECOVERY.md", recoveryText());
    writeText(dir.path() / "manifest.toml", "[tool]\n");
    // Must come last: the list records the files as they are on disk now, so whatever a test
    // changes afterwards counts as damage against it.
    buildChecksumListUnguarded(dir.path());
    return dir.path();
}

// Gives the message of the refusal, or an empty string when the preflight goes through; the guard
// it returns is dropped.
std::string preflightFailure(const fs::path& archive) {
    return test::errorOf([&] { preflightSurvivalDocuments(archive); });
}

TEST(SurvivalPreflight, RecordsTheGuardOfAnIntactArchive) {
    test::TempDir dir;
    const fs::path archive = makeArchive(dir);
    const ChecksumGuard guard = preflightSurvivalDocuments(archive);
    // The guard holds the hash of the list file itself beside those of the two documents, which
    // ties it to this exact state of the list.
    EXPECT_EQ(guard.priorListSha256, test::sha256Of(readFileText(archive / "MANIFEST.sha256")));
    EXPECT_EQ(guard.recoverySha256, test::sha256Of(recoveryText()));
    EXPECT_EQ(guard.readmeSha256, test::sha256Of(readmeText()));
}

TEST(SurvivalPreflight, RestoresDocumentsWhoseListedBytesThisBuildReproduces) {
    test::TempDir dir;
    const fs::path archive = makeArchive(dir);
    // One document is missing and the other has wrong content; the list still holds the hashes of
    // this build's texts, so both can be written back exactly.
    fs::remove(archive / "README.txt");
    writeText(archive / "RECOVERY.md", "damaged");
    const ChecksumGuard guard = preflightSurvivalDocuments(archive);
    EXPECT_EQ(readFileText(archive / "README.txt"), readmeText());
    EXPECT_EQ(readFileText(archive / "RECOVERY.md"), recoveryText());
    // The command's closing rebuild then goes through.
    replaceChecksumList(archive, guard);
}

TEST(SurvivalPreflight, RefusesWhatItCannotProve) {
    const std::string cannotReproduce =
        " is missing or damaged, and this build cannot reproduce the exact bytes promised by the prior checksum list";
    {
        // The list promises a README of another build.
        test::TempDir dir;
        // The list is built while this text is on disk and the file is removed afterwards, which
        // leaves a promised hash that this build's README does not have.
        writeText(dir.path() / "README.txt", "another build's readme");
        writeText(dir.path() / "RECOVERY.md", recoveryText());
        buildChecksumListUnguarded(dir.path());
        fs::remove(dir.path() / "README.txt");
        EXPECT_EQ(preflightFailure(dir.path()), "refusing to update MANIFEST.sha256: README.txt" + cannotReproduce);
        // This build's own README must not be put there instead, since it would contradict the
        // list.
        EXPECT_FALSE(fs::exists(dir.path() / "README.txt"));
    }
    {
        test::TempDir dir;
        const fs::path archive = makeArchive(dir);
        fs::remove(archive / "MANIFEST.sha256");
        EXPECT_EQ(preflightFailure(archive),
                  "cannot safely update this existing archive without its prior MANIFEST.sha256: failed to open for "
                  "hashing: " +
                      (archive / "MANIFEST.sha256").string());
    }
    {
        test::TempDir dir;
        const fs::path archive = makeArchive(dir);
        // RECOVERY.md is intact and correctly listed, so the refusal comes from the missing
        // README.txt entry alone.
        writeText(archive / "MANIFEST.sha256", test::listLine(recoveryText(), "RECOVERY.md"));
        EXPECT_EQ(preflightFailure(archive),
                  "refusing to update this existing archive: cannot establish the prior integrity promise for "
                  "README.txt: MANIFEST.sha256 has no entry for README.txt");
    }
    {
        test::TempDir dir;
        const fs::path archive = makeArchive(dir);
        // The junk line follows valid entries for both documents, and the list is refused all the
        // same: one malformed line spoils the whole of it.
        writeText(archive / "MANIFEST.sha256", readFileText(archive / "MANIFEST.sha256") + "junk\n");
        EXPECT_EQ(preflightFailure(archive),
                  "refusing to update this existing archive: cannot establish the prior integrity promise for "
                  "RECOVERY.md: MANIFEST.sha256 contains a malformed line");
    }
}

TEST(SurvivalPreflight, NamesDocumentsItCannotWriteWhenAsked) {
    // The list promises another build's README and this build's RECOVERY.md; both are gone.
    test::TempDir dir;
    writeText(dir.path() / "README.txt", "another build's readme");
    writeText(dir.path() / "RECOVERY.md", recoveryText());
    buildChecksumListUnguarded(dir.path());
    const std::string list = readFileText(dir.path() / "MANIFEST.sha256");
    fs::remove(dir.path() / "README.txt");
    fs::remove(dir.path() / "RECOVERY.md");
    // Starts with an entry so that the comparison below shows the call replaces the contents and
    // does not add to them.
    std::vector<std::string> unwritable{"stale"};
    // With the second argument, a document this build cannot reproduce is reported there and the
    // call returns a guard, where the form without it throws.
    const ChecksumGuard guard = preflightSurvivalDocuments(dir.path(), unwritable);
    EXPECT_EQ(unwritable, std::vector<std::string>{"README.txt"});
    EXPECT_EQ(guard.priorListSha256, test::sha256Of(list));
    // README.txt is gone from the disk, so this hash can only be the one the prior list promised.
    EXPECT_EQ(guard.readmeSha256, test::sha256Of("another build's readme"));
    // The document this build can write is restored all the same; the other stays missing.
    EXPECT_EQ(readFileText(dir.path() / "RECOVERY.md"), recoveryText());
    EXPECT_FALSE(fs::exists(dir.path() / "README.txt"));
    // The preflight restores documents but leaves the list byte for byte as it was.
    EXPECT_EQ(readFileText(dir.path() / "MANIFEST.sha256"), list);

    // Every other refusal stands.
    fs::remove(dir.path() / "MANIFEST.sha256");
    EXPECT_EQ(test::errorOf([&] { preflightSurvivalDocuments(dir.path(), unwritable); }),
              "cannot safely update this existing archive without its prior MANIFEST.sha256: failed to open for "
              "hashing: " +
                  (dir.path() / "MANIFEST.sha256").string());
}

}  // namespace
}  // namespace ovl::archive
