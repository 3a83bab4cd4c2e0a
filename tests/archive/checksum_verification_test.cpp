#include "archive/checksum_verification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive/checksum_list.h"
#include "base/tool_error.h"
#include "core/control.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::listLine;
using test::writeText;

// Three files of known sizes and their list.
struct VerifiedArchive {
    test::TempDir dir;
    VerifiedArchive() {
        writeText(path() / "manifest.toml", "manifest");
        writeText(path() / "image.img.zst.part0001", std::string(1000, 'c'));
        writeText(path() / "specs" / "README.md", "specs");
        writeText(path() / "archive.log", "log");
        buildChecksumListUnguarded(path());
    }
    const fs::path& path() const { return dir.path(); }
    void setList(const std::string& text) const { writeText(path() / "MANIFEST.sha256", text); }
};

std::string failureOf(const fs::path& dir) {
    return test::errorOf([&] { verifyArchiveChecksums(dir, {}); });
}

TEST(ChecksumVerification, HashesEveryListedFileWithProgress) {
    VerifiedArchive archive;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    EXPECT_EQ(verifyArchiveChecksums(archive.path(),
                                     [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }),
              3u);
    // List order: image.img.zst.part0001, manifest.toml, specs/README.md.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{1000, 1013}, {1008, 1013}, {1013, 1013}};
    EXPECT_EQ(calls, expected);
}

TEST(ChecksumVerification, ReportsMissingExtraChangedAndMalformedEntries) {
    VerifiedArchive archive;
    const std::string list = test::readFileText(archive.path() / "MANIFEST.sha256");
    const std::string manifestDigest = test::sha256Of("manifest");
    const fs::path& a = archive.path();

    writeText(a / "manifest.toml", "changed");
    EXPECT_EQ(failureOf(a), "SHA-256 mismatch for manifest.toml (expected " + manifestDigest + ", got " +
                                test::sha256Of("changed") + ")");
    writeText(a / "manifest.toml", "manifest");

    fs::remove(a / "specs" / "README.md");
    EXPECT_EQ(failureOf(a), "failed to open for hashing: " + (a / "specs/README.md").string());
    writeText(a / "specs" / "README.md", "specs");

    writeText(a / "specs" / "extra.txt", "extra");
    EXPECT_EQ(failureOf(a), "extra file not listed in MANIFEST.sha256: specs/extra.txt");
    fs::remove(a / "specs" / "extra.txt");

    archive.setList(list + "x\n");
    EXPECT_EQ(failureOf(a), "malformed MANIFEST.sha256 line: x");
    // The message quotes a short part of the line, escaped: whatever stands under the list's
    // name, it reaches no message whole.
    archive.setList(list + "\r\n");
    EXPECT_EQ(failureOf(a), "malformed MANIFEST.sha256 line: \\x0d");
    // The list is read whole before anything is hashed: a bad last line wins over a changed file.
    writeText(a / "manifest.toml", "changed");
    archive.setList(list + manifestDigest + " manifest.toml\n");
    EXPECT_EQ(failureOf(a), "malformed MANIFEST.sha256 line: " + manifestDigest.substr(0, 32) + "...");
    writeText(a / "manifest.toml", "manifest");

    fs::remove(a / "MANIFEST.sha256");
    EXPECT_EQ(failureOf(a), "MANIFEST.sha256 not found in " + a.string());
}

TEST(ChecksumVerification, ToleratesWhatOnlyTheLookupRefuses) {
    VerifiedArchive archive;
    const fs::path& a = archive.path();
    std::string upper = test::sha256Of("manifest");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // CR LF lines and empty lines pass.
    archive.setList("\n" + listLine("manifest", "manifest.toml") + test::sha256Of(std::string(1000, 'c')) +
                    "  image.img.zst.part0001\r\n\n" + listLine("specs", "specs/README.md"));
    EXPECT_EQ(verifyArchiveChecksums(a, {}), 3u);
    // An upper-case digest is simply a different digest.
    archive.setList(upper + "  manifest.toml\n");
    EXPECT_EQ(failureOf(a),
              "SHA-256 mismatch for manifest.toml (expected " + upper + ", got " + test::sha256Of("manifest") + ")");
}

// The program never lists a path twice and every other reader refuses a list that does: the pass
// names the repeat before it hashes anything, also where a repeat differs only in its line end or
// its digest.
TEST(ChecksumVerification, RefusesAPathListedTwiceBeforeHashingAnything) {
    VerifiedArchive archive;
    const fs::path& a = archive.path();
    const std::string list = test::readFileText(a / "MANIFEST.sha256");
    const std::string manifestLine = listLine("manifest", "manifest.toml");
    const std::pair<std::string, std::string> cases[] = {
        {list + manifestLine, "manifest.toml"},
        {manifestLine + list, "manifest.toml"},
        {list + test::sha256Of("manifest") + "  specs/README.md\r\n", "specs/README.md"},
        {list + std::string(64, '0') + "  image.img.zst.part0001\n", "image.img.zst.part0001"},
        {list + list, "image.img.zst.part0001"},
    };
    // A changed file would fail when hashed: the repeat is found first.
    writeText(a / "manifest.toml", "changed");
    for (const auto& [text, path] : cases) {
        SCOPED_TRACE(path);
        archive.setList(text);
        EXPECT_EQ(failureOf(a), "MANIFEST.sha256 contains duplicate entry: " + path);
    }
}

// A FIFO, a socket or a device node is no file any list can hold: under a name the list does not
// know it fails as an unlisted regular file would, wherever it stands and whatever its name.
TEST(ChecksumVerification, RefusesAnUnlistedMemberThatIsNoRegularFile) {
    VerifiedArchive archive;
    const fs::path& a = archive.path();
    const platform::FolderBoundary boundary(a);
    for (const std::string name : {"files.sha256", "drive-health.toml", "capture-state.toml", "specs/pipe"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(mkfifo((a / name).c_str(), 0600), 0);
        EXPECT_EQ(failureOf(a), "extra file not listed in MANIFEST.sha256: " + name + " (not a regular file)");
        fs::remove(a / name);
    }
    // The names the list leaves out are passed over as a regular file there would be.
    fs::remove(a / "archive.log");
    ASSERT_EQ(mkfifo((a / "archive.log").c_str(), 0600), 0);
    EXPECT_EQ(verifyArchiveChecksums(a, {}), 3u);
    // In path order with the regular files a list does not know.
    ASSERT_EQ(mkfifo((a / "b-pipe").c_str(), 0600), 0);
    writeText(a / "c-extra", "x");
    EXPECT_EQ(failureOf(a), "extra file not listed in MANIFEST.sha256: b-pipe (not a regular file)");
    writeText(a / "a-extra", "x");
    EXPECT_EQ(failureOf(a), "extra file not listed in MANIFEST.sha256: a-extra");
    // A device node (creating one needs root).
    fs::remove(a / "a-extra");
    fs::remove(a / "b-pipe");
    fs::remove(a / "c-extra");
    if (mknod((a / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
        EXPECT_EQ(failureOf(a), "extra file not listed in MANIFEST.sha256: zero (not a regular file)");
    }
}

TEST(ChecksumVerification, RefusesUnsafePathsWithoutOpeningThem) {
    VerifiedArchive archive;
    const fs::path& a = archive.path();
    const std::string list = test::readFileText(a / "MANIFEST.sha256");
    writeText(a.parent_path() / (a.filename().string() + "-outside"), "outside");
    fs::create_symlink("../" + a.filename().string() + "-outside", a / "leak.bin");
    fs::create_symlink("/dev/zero", a / "device");
    fs::create_directory_symlink(".", a / "linked");
    ASSERT_EQ(mkfifo((a / "pipe").c_str(), 0600), 0);  // opening it would block
    // As the commands verify: within the archive's boundary, which refuses every link in it.
    const platform::FolderBoundary boundary(a);

    const std::string digest = std::string(64, '0');
    const std::pair<std::string, std::string> cases[] = {
        {"/etc/hostname", "unsafe archive-relative checksum path: /etc/hostname"},
        {"../x", "unsafe archive-relative checksum path: ../x"},
        {"specs/../../x", "unsafe archive-relative checksum path: specs/../../x"},
        {"C:/Windows/win.ini", "unsafe archive-relative checksum path: C:/Windows/win.ini"},
        {"", "unsafe archive-relative checksum path: "},
        // A link at the listed name is the member itself; one on the way is passed through.
        {"leak.bin", "archive member is a symbolic link, not a file: " + (a / "leak.bin").string()},
        {"device", "archive member is a symbolic link, not a file: " + (a / "device").string()},
        {"linked/README.txt",
         "archive member path passes through a symbolic link: " + (a / "linked" / "README.txt").string()},
        {"pipe", "unsafe archive-relative checksum path: pipe (not a regular file)"},
        {"specs", "unsafe archive-relative checksum path: specs (not a regular file)"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        // The unsafe line comes last: nothing listed before it is hashed either.
        writeText(a / "manifest.toml", "changed");
        archive.setList(list + digest + "  " + path + "\n");
        EXPECT_EQ(failureOf(a), message);
    }
    // A device node inside the archive (creating one needs root).
    if (mknod((a / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
        archive.setList(list + digest + "  zero\n");
        EXPECT_EQ(failureOf(a), "unsafe archive-relative checksum path: zero (not a regular file)");
    }
}

TEST(ChecksumVerificationDeathTest, ACancelStopsThePassBetweenFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VerifiedArchive archive;
    test::TempDir control;
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            int calls = 0;
            try {
                verifyArchiveChecksums(archive.path(), [&](std::uint64_t, std::uint64_t) {
                    ++calls;
                    writeText(control.path() / "cancel", "");
                });
            } catch (const CancelledError& e) {
                std::exit(calls == 1 && std::string(e.what()) == "cancelled by user during archive verification" ? 0
                                                                                                                 : 2);
            }
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::archive
