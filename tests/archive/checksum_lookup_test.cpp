/*
 * Pins down how one path is looked up in the MANIFEST.sha256 of an archive folder, and how bytes
 * in memory or a file on disk are held against the digest listed for it. Lists are written as text
 * into temporary folders, the calls answer with a bool, and the digest or the reason comes back
 * through output strings that are compared word for word. The order of refusals is tested too: an
 * unsafe path fails before the list is read, and a missing entry is reported before a missing
 * file.
 */
#include "archive/checksum_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support/archive_tree.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::listLine;
using test::writeText;

// Only its bytes matter: the expected digests are computed from it at run time.
const std::string kManifest = "[tool]\nname = \"x\"\n";

// `path` is what the caller asks for and may be spelled differently from the name in `list`.
struct LookupCase {
    const char* name;
    std::string list;
    std::string path;
    bool found;
    std::string result;  // the digest when found, else the reason
};

TEST(ChecksumLookup, ValidatesTheWholeListAndFindsOneEntry) {
    const std::string good = listLine(kManifest, "manifest.toml");
    const std::string digest = test::sha256Of(kManifest);
    const std::string other = listLine("other", "other.bin");
    std::string upper = other;
    // Overwrites the first digit whatever it was, so the line keeps its length and layout and the
    // letter's case is the sole reason to refuse it.
    upper[0] = 'A';
    // The "two spaces too early" line puts "ab" and two spaces in place of four digits: the first
    // 64 characters keep their length, but the gap stands at index 2 instead of 64. The
    // "duplicate" case asks for other.bin, listed once, and still fails on the repeated
    // manifest.toml.
    const LookupCase cases[] = {
        {"plain", other + good, "manifest.toml", true, digest},
        {"leading dot component", good, "./manifest.toml", true, digest},
        {"dot-dot inside", good, "x/../manifest.toml", true, digest},
        {"backslashes unified", listLine("n", "specs/a.txt"), "specs\\a.txt", true, test::sha256Of("n")},
        {"CR LF lines", other.substr(0, other.size() - 1) + "\r\n" + good.substr(0, good.size() - 1) + "\r\n",
         "manifest.toml", true, digest},
        {"empty lines skipped", "\n" + good + "\n\n", "manifest.toml", true, digest},
        {"no entry", other, "manifest.toml", false, "MANIFEST.sha256 has no entry for manifest.toml"},
        // The whole list is checked, even after the wanted line.
        {"bad line after the entry", good + "abc\n", "manifest.toml", false,
         "MANIFEST.sha256 contains a malformed line"},
        {"line of a single CR", good + "\r\n", "manifest.toml", false, "MANIFEST.sha256 contains a malformed line"},
        {"one space", digest + " manifest.toml\n", "manifest.toml", false, "MANIFEST.sha256 contains a malformed line"},
        {"two spaces too early", "ab  " + digest.substr(4) + "  manifest.toml\n", "manifest.toml", false,
         "MANIFEST.sha256 contains a malformed line"},
        {"upper-case digest", upper + good, "manifest.toml", false, "MANIFEST.sha256 contains a non-lowercase SHA-256"},
        {"not hex", std::string(64, 'g') + "  x\n" + good, "manifest.toml", false,
         "MANIFEST.sha256 contains a non-lowercase SHA-256"},
        {"duplicate", good + other + good, "other.bin", false,
         "MANIFEST.sha256 contains duplicate entry: manifest.toml"},
        {"first bad line decides", "x\n" + upper, "manifest.toml", false, "MANIFEST.sha256 contains a malformed line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        writeText(dir.path() / "MANIFEST.sha256", c.list);
        // Both outputs start with old text, so the last check in the loop proves that the call
        // empties the one it has no value for.
        std::string outDigest = "stale";
        std::string outError = "stale";
        EXPECT_EQ(lookupChecksumEntry(dir.path(), c.path, outDigest, outError), c.found);
        EXPECT_EQ(c.found ? outDigest : outError, c.result);
        EXPECT_EQ(c.found ? outError : outDigest, "");
    }
}

TEST(ChecksumLookup, RefusesUnsafePathsBeforeTheListIsRead) {
    test::TempDir dir;  // no list at all: an unsafe path is refused first
    // The second string is the path as the message shows it, after normalising: in a/../../x the
    // first two parts cancel and ../x remains, while backslashes become slashes and a doubled
    // leading one shrinks to one.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {"/etc/passwd", "/etc/passwd"},
        {"C:\\x", "C:/x"},
        {"C:x", "C:x"},
        {"\\\\server\\share", "/server/share"},
    };
    for (const auto& [path, shown] : cases) {
        SCOPED_TRACE(path);
        std::string outDigest;
        std::string outError;
        EXPECT_FALSE(lookupChecksumEntry(dir.path(), path, outDigest, outError));
        EXPECT_EQ(outError, "unsafe archive-relative checksum path: " + shown);
    }
    std::string outDigest;
    std::string outError;
    // A harmless path gets as far as the absent list, so the refusals above cannot have come from
    // reading it.
    EXPECT_FALSE(lookupChecksumEntry(dir.path(), "manifest.toml", outDigest, outError));
    EXPECT_EQ(outError, "MANIFEST.sha256 is missing or unreadable");
}

TEST(ChecksumLookup, StoredBytesAndFilesAreCheckedAgainstTheirEntry) {
    test::TempDir dir;
    // The archive is a subfolder so that outside.bin can lie beside it, within the same temporary
    // folder but out of the archive.
    const fs::path a = dir.path() / "archive";
    writeText(a / "manifest.toml", kManifest);
    writeText(a / "changed.bin", "now");
    writeText(dir.path() / "outside.bin", "outside");
    fs::create_symlink("../outside.bin", a / "leak.bin");
    fs::create_directories(a / "folder");
    ASSERT_EQ(::mkfifo((a / "pipe").c_str(), 0600), 0);
    // The digest listed for leak.bin is that of the link's target, so its refusal can only come
    // from where the link leads. The folder and the pipe are listed too, or they would fail for
    // want of an entry.
    writeText(a / "MANIFEST.sha256", listLine(kManifest, "manifest.toml") + listLine("before", "changed.bin") +
                                         listLine("outside", "leak.bin") + listLine("", "folder") +
                                         listLine("gone", "gone.bin") + listLine("", "pipe"));
    std::string error;
    EXPECT_TRUE(checkStoredChecksum(a, "manifest.toml", kManifest.data(), kManifest.size(), error)) << error;
    // The entry is found under the normalised name, yet the message repeats the caller's own
    // spelling.
    EXPECT_FALSE(checkStoredChecksum(a, "./manifest.toml", "x", 1, error));
    EXPECT_EQ(error, "stored SHA-256 mismatch for ./manifest.toml");

    EXPECT_TRUE(verifyChecksummedFile(a, "manifest.toml", error)) << error;
    EXPECT_FALSE(verifyChecksummedFile(a, "changed.bin", error));
    EXPECT_EQ(error, "stored SHA-256 mismatch for changed.bin");
    // Only the absent file brings a system reason in brackets; the folder and the pipe exist and
    // are refused for their type.
    EXPECT_FALSE(verifyChecksummedFile(a, "gone.bin", error));
    EXPECT_EQ(error, "checksummed file is missing or not regular: gone.bin (No such file or directory)");
    EXPECT_FALSE(verifyChecksummedFile(a, "folder", error));
    EXPECT_EQ(error, "checksummed file is missing or not regular: folder");
    // A pipe is never opened for reading: no writer would ever come.
    EXPECT_FALSE(verifyChecksummedFile(a, "pipe", error));
    EXPECT_EQ(error, "checksummed file is missing or not regular: pipe");
    EXPECT_FALSE(verifyChecksummedFile(a, "leak.bin", error));
    EXPECT_EQ(error, "unsafe archive-relative checksum path: leak.bin");
    EXPECT_FALSE(verifyChecksummedFile(a, "unlisted.bin", error));
    EXPECT_EQ(error, "MANIFEST.sha256 has no entry for unlisted.bin");
}

}  // namespace
}  // namespace ovl::archive
