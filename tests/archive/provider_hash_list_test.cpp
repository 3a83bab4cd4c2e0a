#include "archive/provider_hash_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "archive/archive_guides.h"
#include "archive/checksum_list.h"
#include "archive/checksum_verification.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::readFileText;
using test::writeText;

TEST(HashAlgorithmNames, FollowTheTable) {
    const struct {
        const char* text;
        std::optional<core::HashAlgorithm> algorithm;
    } cases[] = {{"sha256", core::HashAlgorithm::SHA256},
                 {"SHA256", core::HashAlgorithm::SHA256},
                 {"sha-256", core::HashAlgorithm::SHA256},
                 {"sha1", core::HashAlgorithm::SHA1},
                 {"SHA1", core::HashAlgorithm::SHA1},
                 {"sha-1", core::HashAlgorithm::SHA1},
                 {"md5", core::HashAlgorithm::MD5},
                 {"MD5", core::HashAlgorithm::MD5},
                 {"Sha256", std::nullopt},
                 {"SHA-1", std::nullopt},
                 {"md-5", std::nullopt},
                 {" md5", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(core::parseHashAlgorithm(c.text), c.algorithm) << c.text;
    EXPECT_EQ(hashListingFileName(core::HashAlgorithm::SHA1), "MANIFEST.sha1");
    EXPECT_EQ(hashListingFileName(core::HashAlgorithm::MD5), "MANIFEST.md5");
    EXPECT_EQ(hashListingFileName(core::HashAlgorithm::SHA256), "MANIFEST.sha256");
    EXPECT_EQ(hashHexLength(core::HashAlgorithm::MD5), 32u);
    EXPECT_EQ(hashHexLength(static_cast<core::HashAlgorithm>(7)), 64u);
    EXPECT_EQ(core::digestTextName(static_cast<core::HashAlgorithm>(7)), "sha256");
}

TEST(HashListingGrammar, AcceptsTheFormsOfCommonTools) {
    const std::string md5a(32, 'a');
    const std::string md5upper = "0123456789ABCDEF0123456789abcdef";
    const std::string text =
        "# made by md5sum -b\r\n"
        "\r\n" +
        md5upper + " *dir\\sub\\file.bin\r\n" +  // binary mark, backslashes, CR LF
        md5a + "  ././lead.txt\n" +              // two spaces, leading "./"
        md5a + " one space.txt\n" +              // one space
        std::string(32, 'b') + "  lead.txt\n" +  // a later line wins
        md5a + "  name with  two spaces\n";
    const HashListing listing = parseHashListing(text, core::HashAlgorithm::MD5, "provider.md5");
    const HashListing expected = {{"dir/sub/file.bin", "0123456789abcdef0123456789abcdef"},
                                  {"lead.txt", std::string(32, 'b')},
                                  {"one space.txt", md5a},
                                  {"name with  two spaces", md5a}};
    EXPECT_EQ(listing, expected);
}

TEST(HashListingGrammar, NamesTheLabelAndLineOfAFault) {
    const std::string sha1(40, 'c');
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"# comment\n\n" + sha1 + "\tfile\n", "provider.sha1 line 3: not a sha1 listing"},
        {sha1 + "  \n", "provider.sha1 line 1: no path"},
        {sha1 + " *\n", "provider.sha1 line 1: no path"},
        {sha1 + " \n", "provider.sha1 line 1: expected '<sha1 hex>  <path>'"},
        {"short\n", "provider.sha1 line 1: expected '<sha1 hex>  <path>'"},
        {std::string(39, 'c') + "g  file\n", "provider.sha1 line 1: not a sha1 listing"},
        {std::string(64, 'c') + "  sha256 digest\n", "provider.sha1 line 1: not a sha1 listing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseHashListing(c.text, core::HashAlgorithm::SHA1, "provider.sha1");
            FAIL();
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ProviderCheckSentence, SaysWhatMatchedAndWhatDid) {
    ProviderHashCheck check;
    check.algorithm = core::HashAlgorithm::SHA1;
    check.matching = 10;
    check.differing = {"a.bin"};
    check.missingAtProvider = {"b.bin", "c.bin"};
    check.notInArchive = {"z.bin"};
    EXPECT_EQ(describeProviderCheck(check, "2026-03-01"),
              "Checked from the provider's sha1 hashes on 2026-03-01: 10 of 13 files match; 1 differ (a.bin); 2 "
              "missing at the provider (b.bin, ...); 1 listed file(s) are not part of this archive.");
    ProviderHashCheck all;
    all.matching = 5;
    EXPECT_EQ(describeProviderCheck(all, "2026-03-01"),
              "Checked from the provider's sha256 hashes on 2026-03-01: all 5 files match.");
    all.notInArchive = {"x", "y"};
    EXPECT_EQ(describeProviderCheck(all, "2026-03-01"),
              "Checked from the provider's sha256 hashes on 2026-03-01: all 5 files match; 2 listed file(s) are not "
              "part of this archive.");
}

// A finished archive: documents, a manifest, a chunk in a folder, its list and log.
struct ProviderArchive {
    test::TempDir dir;
    fs::path path = dir.path() / "archive";
    ProviderArchive() {
        writeText(path / "README.txt", readmeText());
        writeText(path / "RECOVERY.md", recoveryText());
        writeText(path / "manifest.toml", "[tool]\n");
        writeText(path / "a.bin", "a");
        writeText(path / "sub" / "b.bin", "b");
        buildChecksumListUnguarded(path);
        writeText(path / "archive.log", "log\n");
    }
    // The provider's listing of the archive's files, as its tools write it.
    fs::path providerListing(core::HashAlgorithm algorithm, const std::string& extraLines = "") const {
        std::string text = "# provider listing\r\n";
        for (const char* name :
             {"README.txt", "RECOVERY.md", "manifest.toml", "a.bin", "sub/b.bin", "MANIFEST.sha256", "archive.log"}) {
            std::string digest = hashFile(path / name, algorithm);
            for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            text += digest + " *" + name + "\r\n";
        }
        const fs::path listing = dir.path() / ("provider." + std::string(core::digestTextName(algorithm)));
        writeText(listing, text + extraLines);
        return listing;
    }
};

TEST(ProviderCheck, AFirstMd5CheckWritesItsListingUnderTheGuard) {
    ProviderArchive archive;
    const fs::path provider = archive.providerListing(core::HashAlgorithm::MD5);
    const ProviderHashCheck first = checkProviderHashes(archive.path, provider, core::HashAlgorithm::MD5);
    EXPECT_TRUE(first.listingCreated);
    EXPECT_EQ(first.matching, 5u);
    EXPECT_TRUE(first.differing.empty());
    EXPECT_TRUE(first.missingAtProvider.empty());
    EXPECT_TRUE(first.notInArchive.empty());  // MANIFEST.sha256 and archive.log are not reported
    EXPECT_EQ(readFileText(archive.path / "MANIFEST.md5").substr(34, 11), "README.txt\n");
    // MANIFEST.sha256 now covers the new listing, and the archive still verifies.
    EXPECT_NE(readFileText(archive.path / "MANIFEST.sha256").find("  MANIFEST.md5\n"), std::string::npos);
    EXPECT_EQ(verifyArchiveChecksums(archive.path, {}), 6u);

    const std::string list = readFileText(archive.path / "MANIFEST.sha256");
    const ProviderHashCheck second = checkProviderHashes(archive.path, provider, core::HashAlgorithm::MD5);
    EXPECT_FALSE(second.listingCreated);
    EXPECT_EQ(second.matching, 5u);
    EXPECT_EQ(readFileText(archive.path / "MANIFEST.sha256"), list);
}

// The provider's listing is read and parsed before the archive's own listing is written: one that
// cannot be read or parsed leaves the archive without a new listing and with its list unchanged.
// The archive's side comes first: an archive without its listing of the algorithm gains it
// (covered by MANIFEST.sha256) before the provider's listing is read, so a listing that fails
// still leaves the archive the new listing of its own.
TEST(ProviderCheck, AnArchiveWithoutItsListingGainsItBeforeTheProvidersIsRead) {
    const char* const names[] = {"absent.md5", "provider.md5"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ProviderArchive archive;
        const fs::path listing = archive.dir.path() / name;
        std::string message = "cannot read hash listing: " + listing.string();
        if (std::string(name) == "provider.md5") {
            writeText(listing, std::string(32, 'a') + "  a.bin\n" + std::string(32, 'a') + "\tsub/b.bin\n");
            message = "provider.md5 line 2: not a md5 listing";
        }
        try {
            checkProviderHashes(archive.path, listing, core::HashAlgorithm::MD5);
            FAIL() << message;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_TRUE(fs::is_regular_file(archive.path / "MANIFEST.md5"));
        EXPECT_NE(readFileText(archive.path / "MANIFEST.sha256").find("  MANIFEST.md5\n"), std::string::npos);
    }
}

// Where nothing is to be written, the archive's side comes first, as the check's steps stand: a
// missing MANIFEST.sha256 or a bad listing of the archive's own is named before the provider's
// listing is read at all.
TEST(ProviderCheck, TheArchivesSideIsReadBeforeTheProviders) {
    const struct {
        const char* name;
        core::HashAlgorithm algorithm;
        std::function<void(const fs::path& archive)> change;
        std::function<std::string(const fs::path& archive)> message;
    } cases[] = {
        {"no MANIFEST.sha256", core::HashAlgorithm::SHA256,
         [](const fs::path& archive) { fs::remove(archive / "MANIFEST.sha256"); },
         [](const fs::path& archive) { return "archive has no MANIFEST.sha256: " + archive.string(); }},
        {"a malformed MANIFEST.sha1", core::HashAlgorithm::SHA1,
         [](const fs::path& archive) { writeText(archive / "MANIFEST.sha1", "# kept\nnot a listing\n"); },
         [](const fs::path&) { return std::string("MANIFEST.sha1 line 2: expected '<sha1 hex>  <path>'"); }},
        {"a MANIFEST.md5 of another algorithm", core::HashAlgorithm::MD5,
         [](const fs::path& archive) { writeText(archive / "MANIFEST.md5", std::string(32, 'g') + "  a.bin\n"); },
         [](const fs::path&) { return std::string("MANIFEST.md5 line 1: not a md5 listing"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderArchive archive;
        c.change(archive.path);
        try {
            checkProviderHashes(archive.path, archive.dir.path() / "absent", c.algorithm);
            FAIL();
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), c.message(archive.path));
        }
    }
}

TEST(ProviderCheck, ReportsDifferingMissingAndForeignFiles) {
    ProviderArchive archive;
    writeHashListing(archive.path, core::HashAlgorithm::SHA1);
    buildChecksumListUnguarded(archive.path);
    // The provider lost sub/b.bin, holds another a.bin and lists a file the archive never had.
    // The archive's own SHA-1 and MD5 listings leave themselves out but are part of it all the same.
    std::string listing = readFileText(archive.providerListing(
        core::HashAlgorithm::SHA1, std::string(40, 'f') + "  extra.bin\n" + std::string(40, 'e') + "  MANIFEST.sha1\n" +
                                       std::string(40, 'e') + "  MANIFEST.md5\n"));
    const std::size_t b = listing.find(" *sub/b.bin\r\n");
    listing.erase(b - 40, 40 + 13);
    const std::size_t a = listing.find(" *a.bin");
    listing.replace(a - 40, 40, std::string(40, '0'));
    writeText(archive.dir.path() / "provider.sha1", listing);

    const ProviderHashCheck check =
        checkProviderHashes(archive.path, archive.dir.path() / "provider.sha1", core::HashAlgorithm::SHA1);
    EXPECT_FALSE(check.listingCreated);
    EXPECT_EQ(check.matching, 3u);
    EXPECT_EQ(check.differing, std::vector<std::string>{"a.bin"});
    EXPECT_EQ(check.missingAtProvider, std::vector<std::string>{"sub/b.bin"});  // MANIFEST.sha1 is not reported
    EXPECT_EQ(check.notInArchive, std::vector<std::string>{"extra.bin"});
    EXPECT_EQ(describeProviderCheck(check, "2026-03-01"),
              "Checked from the provider's sha1 hashes on 2026-03-01: 3 of 5 files match; 1 differ (a.bin); 1 missing "
              "at the provider (sub/b.bin); 1 listed file(s) are not part of this archive.");
}

TEST(ProviderCheck, RefusesWhatItCannotCompare) {
    ProviderArchive archive;
    const fs::path provider = archive.providerListing(core::HashAlgorithm::SHA256);
    const fs::path sha1Provider = archive.providerListing(core::HashAlgorithm::SHA1);
    EXPECT_EQ(checkProviderHashes(archive.path, provider, core::HashAlgorithm::SHA256).matching, 5u);
    try {
        writeHashListing(archive.path, core::HashAlgorithm::SHA256);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "MANIFEST.sha256 is written by the archive itself");
    }
    try {
        checkProviderHashes(archive.path, archive.dir.path() / "absent.sha256", core::HashAlgorithm::SHA256);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read hash listing: " + (archive.dir.path() / "absent.sha256").string());
    }
    fs::remove(archive.path / "MANIFEST.sha256");
    try {
        checkProviderHashes(archive.path, provider, core::HashAlgorithm::SHA256);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "archive has no MANIFEST.sha256: " + archive.path.string());
    }
    // A SHA-1 check of an archive without its list cannot pass the preflight; nothing is written.
    try {
        checkProviderHashes(archive.path, sha1Provider, core::HashAlgorithm::SHA1);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("cannot safely update this existing archive")) << e.what();
    }
    EXPECT_FALSE(fs::exists(archive.path / "MANIFEST.sha1"));
}

}  // namespace
}  // namespace ovl::archive
