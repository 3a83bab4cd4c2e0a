#include "integrity/catalog_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "archive/archive_path_rules.h"
#include "archive/checksum_list.h"
#include "core/text.h"
#include "fs/image_path.h"
#include "integrity/replica_identity.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::integrity {
namespace {
namespace fs = std::filesystem;
using test::errorOf;
using test::writeText;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Archives under one root: "one" and its replica "one-copy" share an ID, "two" has its own.
class CatalogSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        one_ = test::buildTestArchive(root() / "one", test::oneChunkArchiveOptions());
        fs::copy(root() / "one", root() / "one-copy", fs::copy_options::recursive);
        two_ = test::buildTestArchive(root() / "two", test::oneChunkArchiveOptions(8));
    }
    fs::path root() const { return tmp_.path(); }
    std::string oneId() const { return replicaCompatibilityId(one_.manifest); }
    std::string twoId() const { return replicaCompatibilityId(two_.manifest); }
    std::vector<CatalogSearchMatch> search(const std::string& query, CatalogSearchMode mode) {
        return searchReplicaCatalogs({root()}, query, mode);
    }

    test::TempDir tmp_;
    test::TestArchive one_;
    test::TestArchive two_;
};

std::vector<std::string> described(const std::vector<CatalogSearchMatch>& matches) {
    std::vector<std::string> out;
    for (const CatalogSearchMatch& m : matches) {
        out.push_back(m.path + " " + m.sha256.substr(0, 1) + " " + m.archiveDir.filename().string() + " " +
                      std::to_string(m.replicaDirs.size()) + (m.partial ? " partial" : ""));
    }
    return out;
}

TEST_F(CatalogSearchTest, FindsFilesByNamePathAndHashInEveryGroup) {
    writeText(root() / "one" / "files.sha256", kA + "  Photos/Beach.JPG\n" + kB + "  notes/todo.txt\n");
    writeText(root() / "one-copy" / "files.sha256", kA + "  Photos/Beach.JPG\n" + kB + "  notes/todo.txt\n");
    writeText(root() / "two" / "files.sha256", kC + "  old/photos/beach.jpg\n");

    EXPECT_EQ(described(search("BEACH", CatalogSearchMode::automatic)),
              (std::vector<std::string>{"old/photos/beach.jpg c two 1", "Photos/Beach.JPG a one 2"}));
    EXPECT_EQ(described(search("old\\PHOTOS", CatalogSearchMode::path)),
              (std::vector<std::string>{"old/photos/beach.jpg c two 1"}));
    std::string upper(64, 'B');
    EXPECT_EQ(described(search(upper, CatalogSearchMode::automatic)),
              (std::vector<std::string>{"notes/todo.txt b one 2"}));
    EXPECT_EQ(described(search(upper, CatalogSearchMode::path)), std::vector<std::string>{});
    EXPECT_EQ(described(search("nothing", CatalogSearchMode::automatic)), std::vector<std::string>{});

    const std::vector<CatalogSearchMatch> found = search(kB, CatalogSearchMode::sha256);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].archiveId, oneId());
    EXPECT_EQ(found[0].archiveDir, fs::canonical(root() / "one"));
    EXPECT_EQ(found[0].replicaDirs,
              (std::vector<fs::path>{fs::canonical(root() / "one"), fs::canonical(root() / "one-copy")}));

    EXPECT_EQ(errorOf([&] { search("", CatalogSearchMode::automatic); }), "archive search query is empty");
    EXPECT_EQ(errorOf([&] { search("beach", CatalogSearchMode::sha256); }),
              "archive search SHA-256 must be exactly 64 hexadecimal characters");
}

// The refusal that one archive's list brings names that archive as the search reached it.
std::string inArchive(const fs::path& named, const std::string& message) {
    return "cannot search the archive " + named.string() + ": " + message;
}

// Every archive found is read from below its own folder: a list planted as a link is refused,
// whether it is found by name or by content.
TEST_F(CatalogSearchTest, AListPlantedAsALinkIsRefused) {
    writeText(root() / "elsewhere" / "files.sha256", kA + "  secret/plans.txt\n");
    writeText(root() / "two" / "files.sha256", kC + "  old/photos/beach.jpg\n");
    for (const char* list : {"files.sha256", "image-files.tsv"}) {
        SCOPED_TRACE(list);
        fs::remove(root() / "one" / list);
        fs::create_symlink(root() / "elsewhere" / "files.sha256", root() / "one" / list);
        EXPECT_EQ(errorOf([&] { search("plans", CatalogSearchMode::automatic); }),
                  inArchive(root() / "one", test::linkRefusal(fs::canonical(root() / "one") / list)));
        fs::remove(root() / "one" / list);
    }
}

TEST_F(CatalogSearchTest, CopiesMustAgree) {
    const fs::path one = root() / "one";
    const fs::path copy = root() / "one-copy";
    const struct {
        std::string first;
        bool firstPartial;
        std::string second;
        bool secondPartial;
        std::string message;  // empty: the search succeeds; '@' stands for the archive ID
    } cases[] = {
        // a partial copy that lists a subset of the complete one
        {kA + "  a\n" + kB + "  b\n", false, kA + "  a\n", true, ""},
        // a path in other letter case names another file
        {kA + "  a\n" + kB + "  b\n", false, kA + "  A\n", true,
         "a partial replica catalog contains files absent from a complete catalog for archive @"},
        {kA + "  a\n", false, kA + "  A\n", false, "complete replica file catalogs disagree for A (archive @)"},
        {kA + "  a\n", true, kA + "  a\n" + kB + "  b\n", false, ""},
        {kA + "  a\n", false, kA + "  a\n" + kB + "  b\n", true,
         "a partial replica catalog contains files absent from a complete catalog for archive @"},
        {kA + "  a\n", false, kB + "  a\n", true, "replica file catalogs disagree for a (archive @)"},
        {kA + "  a\n", false, kA + "  a\n" + kB + "  b\n", false,
         "complete replica file catalogs have different file sets for archive @"},
        {kA + "  a\n" + kB + "  b\n", false, kA + "  a\n" + kB + "  c\n", false,
         "complete replica file catalogs disagree for c (archive @)"},
    };
    for (const auto& c : cases) {
        writeText(one / "files.sha256", c.first);
        writeText(copy / "files.sha256", c.second);
        fs::remove(one / "files.skipped.txt");
        fs::remove(copy / "files.skipped.txt");
        if (c.firstPartial) writeText(one / "files.skipped.txt", "");
        if (c.secondPartial) writeText(copy / "files.skipped.txt", "");
        const std::string message = errorOf([&] { search("a", CatalogSearchMode::path); });
        if (c.message.empty()) {
            EXPECT_EQ(message, "") << c.first << c.second;
            const std::vector<CatalogSearchMatch> found = search(kA, CatalogSearchMode::automatic);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_FALSE(found[0].partial);
            EXPECT_EQ(found[0].path, "a");
        } else {
            std::string expected = c.message;
            expected.replace(expected.find('@'), 1, oneId());
            EXPECT_EQ(message, expected) << c.first << c.second;
        }
    }
}

TEST_F(CatalogSearchTest, AnImageCatalogCopyIsIgnoredBesideAHashList) {
    // one-copy has only an image catalog (any text: it must not be read), one has files.sha256
    writeText(root() / "one-copy" / "image-files.tsv", "not a catalog");
    writeText(root() / "one" / "files.sha256", kA + "  x.txt\n");
    writeText(root() / "one" / "files.skipped.txt", "");
    EXPECT_EQ(described(search("x", CatalogSearchMode::path)), (std::vector<std::string>{"x.txt a one 2 partial"}));
    // without any files.sha256 in the group the image catalog is read, and must be trusted
    fs::remove(root() / "one" / "files.sha256");
    EXPECT_EQ(errorOf([&] {
                  search("x", CatalogSearchMode::path);
              }).rfind(inArchive(root() / "one-copy", "untrusted image catalog: "), 0),
              0u);
    fs::create_directory(root() / "empty");
    EXPECT_TRUE(searchReplicaCatalogs({root() / "empty"}, "x", CatalogSearchMode::path).empty());
}

TEST_F(CatalogSearchTest, MatchesByTheCaseFoldedPathInAnyScript) {
    // ASCII paths are compared byte by byte; the answer must be the one the full case folding
    // gives, also where a non-ASCII letter folds to an ASCII one (the Kelvin sign to "k").
    writeText(root() / "two" / "files.sha256", kA + "  docs/Plain.TXT\n" + kB + "  R\xC3\xA9sum\xC3\xA9/CV.PDF\n" + kC +
                                                   "  \xE2\x84\xAA"
                                                   "elvin/e.txt\n");
    const struct {
        std::string query;
        std::vector<std::string> always;  // found whatever the letter case tables say
    } cases[] = {
        {"plain.txt", {"docs/Plain.TXT a two 1"}},
        {"DOCS\\pl", {"docs/Plain.TXT a two 1"}},
        {"cv.pdf", {"R\xC3\xA9sum\xC3\xA9/CV.PDF b two 1"}},
        {"\xC3\xA9SUM", {"R\xC3\xA9sum\xC3\xA9/CV.PDF b two 1"}},
        {"\xC3\xA9.txt", {}},
        {"/E.TXT",
         {"\xE2\x84\xAA"
          "elvin/e.txt c two 1"}},
        {"kelvin", {}},
        {"\xE2\x84\xAA", {}},
    };
    const std::string listed[] = {"docs/Plain.TXT", "R\xC3\xA9sum\xC3\xA9/CV.PDF",
                                  "\xE2\x84\xAA"
                                  "elvin/e.txt"};
    const std::string labels[] = {" a two 1", " b two 1", " c two 1"};
    for (const auto& c : cases) {
        std::string slashed = c.query;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < 3; ++i) {
            if (archive::foldedUtf8Key(listed[i]).find(archive::foldedUtf8Key(slashed)) != std::u16string::npos) {
                expected.push_back(listed[i] + labels[i]);
            }
        }
        for (const std::string& must : c.always)
            EXPECT_NE(std::find(expected.begin(), expected.end(), must), expected.end());
        std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
            return archive::foldedUtf8Key(a) < archive::foldedUtf8Key(b);
        });
        EXPECT_EQ(described(search(c.query, CatalogSearchMode::path)), expected) << c.query;
    }
}

TEST_F(CatalogSearchTest, NamesThatDifferOnlyInLetterCaseAreTwoHitsEachFoundOnce) {
    // A volume that keeps case holds both names: each row is a file of its own, found by the
    // case-insensitive match under its own path and state, and once however many copies list it.
    const auto writeCatalog = [](const fs::path& directory, const test::TestArchive& archive) {
        fs::remove(directory / "files.sha256");
        writeText(directory / "image-files.tsv",
                  "ostrandvale-image-catalog-v1\t" + archive.manifest.integrity.raw_image_sha256 +
                      "\nentry\t1\text4\tDocs\t\tdirectory\t0\tintact\t0\t"
                      "\nentry\t1\text4\tDocs/Read Me.txt\t\tfile\t5\tintact\t0\t"
                      "\nentry\t1\text4\tDocs/read me.TXT\t\tfile\t6\tmetadata-only\t0\t"
                      "\nentry\t1\text4\tDocs/other.txt\t\tfile\t7\tintact\t0\t\ncomplete\t4\t0\n");
        archive::buildChecksumListUnguarded(directory);
    };
    writeCatalog(root() / "one", one_);
    writeCatalog(root() / "one-copy", one_);
    writeCatalog(root() / "two", two_);
    const auto shown = [](const std::vector<CatalogSearchMatch>& found, const std::string& archive) {
        std::vector<std::string> out;
        for (const CatalogSearchMatch& m : found) {
            if (m.archiveDir.filename() != archive) continue;
            out.push_back(m.path + " " + m.state + " " + std::to_string(m.volume) + " " +
                          std::to_string(m.replicaDirs.size()));
        }
        return out;
    };
    const struct {
        std::string query;
        std::vector<std::string> found;  // in "two", alone; "one" and its copy give the same with 2 copies
    } cases[] = {
        {"READ ME", {"volume-1/Docs/Read Me.txt intact 1 1", "volume-1/Docs/read me.TXT metadata-only 1 1"}},
        {"volume-1/docs/read me.txt",
         {"volume-1/Docs/Read Me.txt intact 1 1", "volume-1/Docs/read me.TXT metadata-only 1 1"}},
        {"DOCS/",
         {"volume-1/Docs/other.txt intact 1 1", "volume-1/Docs/Read Me.txt intact 1 1",
          "volume-1/Docs/read me.TXT metadata-only 1 1"}},
    };
    for (const auto& c : cases) {
        const std::vector<CatalogSearchMatch> found = search(c.query, CatalogSearchMode::automatic);
        EXPECT_EQ(found.size(), 2 * c.found.size()) << c.query;
        EXPECT_EQ(shown(found, "two"), c.found) << c.query;
        std::vector<std::string> copied = c.found;
        for (std::string& line : copied) line.back() = '2';
        EXPECT_EQ(shown(found, "one"), copied) << c.query;
    }
}

TEST_F(CatalogSearchTest, ImageCatalogsAreReadOneAfterAnotherInTheSameMemory) {
    // Two archives with image catalogs only, read in either order in one memory: the larger one's
    // keys must not be taken for the smaller one's, and each catalog's faults still end the search.
    fs::remove_all(root() / "one-copy");
    const auto writeCatalog = [](const fs::path& directory, const test::TestArchive& archive, const std::string& rows,
                                 std::size_t count) {
        fs::remove(directory / "files.sha256");
        writeText(directory / "image-files.tsv", "ostrandvale-image-catalog-v1\t" +
                                                     archive.manifest.integrity.raw_image_sha256 + "\n" + rows +
                                                     "complete\t" + std::to_string(count) + "\t0\n");
        archive::buildChecksumListUnguarded(directory);
    };
    const auto row = [](const std::string& path) { return "entry\t1\text4\t" + path + "\t\tfile\t1\tintact\t0\t\n"; };
    std::string many;
    for (int i = 0; i < 300; ++i) many += row("dir/f" + std::to_string(i) + ".txt");
    many += row("R%C3%A9sum%C3%A9/CV.PDF");
    many += row("dir/a-longer-name/r%C3%A9sum%C3%A9.txt");  // non-ASCII past the first sixteen bytes
    many += row("dir/deeper/still-deeper/Needle.txt");
    writeCatalog(root() / "one", one_, many, 303);
    writeCatalog(root() / "two", two_, row("dir/f7.txt") + row("End.TXT"), 2);

    const struct {
        std::string query;
        std::vector<std::string> found;
    } cases[] = {
        {"DIR/F7.TXT", {"volume-1/dir/f7.txt  one 1", "volume-1/dir/f7.txt  two 1"}},
        {"VOLUME-1/END", {"volume-1/End.TXT  two 1"}},  // at the start of the listed path
        {"d.txt", {"volume-1/End.TXT  two 1"}},         // at its end
        {"\xC3\x89SUM\xC3\x89/cv", {"volume-1/R\xC3\xA9sum\xC3\xA9/CV.PDF  one 1"}},
        {"F29.", {"volume-1/dir/f29.txt  one 1"}},
        {"needle.TXT", {"volume-1/dir/deeper/still-deeper/Needle.txt  one 1"}},  // in a third block of sixteen
        {"\xC3\x89SUM\xC3\x89.TXT", {"volume-1/dir/a-longer-name/r\xC3\xA9sum\xC3\xA9.txt  one 1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected = c.found;
        // the archives' IDs, not their names, order equal paths
        std::vector<std::string> found = described(search(c.query, CatalogSearchMode::automatic));
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.query;
    }

    const struct {
        std::string rows;
        std::size_t count;
        std::string message;
    } faults[] = {
        {row("a") + "entry\t1\text4\tb\t\tfile\t1\tintact\n", 2, "invalid image catalog entry"},
        {row("a") + row("a"), 2, "inconsistent image catalog entry"},
        {row("a") + row("b%4"), 2, "truncated catalog escape"},
    };
    for (const auto& f : faults) {
        writeCatalog(root() / "two", two_, f.rows, f.count);
        EXPECT_EQ(errorOf([&] { search("a", CatalogSearchMode::path); }), inArchive(root() / "two", f.message))
            << f.rows;
    }
    // a catalog that differs from its listed checksum is refused before any row is read
    writeCatalog(root() / "two", two_, row("a"), 1);
    writeText(root() / "two" / "image-files.tsv", "ostrandvale-image-catalog-v1\t" +
                                                      two_.manifest.integrity.raw_image_sha256 + "\n" + row("b") +
                                                      "complete\t1\t0\n");
    EXPECT_EQ(errorOf([&] { search("a", CatalogSearchMode::path); }),
              inArchive(root() / "two", "untrusted image catalog: stored SHA-256 mismatch for image-files.tsv"));
}

// Search takes an ASCII path the image catalog accepted as a plain member path without checking
// it again: every such path must be one, whose member key is its lower case.
TEST(CatalogSearchRules, EveryAsciiPathTheImageCatalogAcceptsIsAPlainMemberPath) {
    // Bytes near every rule: separators, dots, spaces, the letters of device names, digits,
    // superscript-free ASCII neighbours of refused characters.
    const std::string alphabet = "/. conprauxlptmCONPRAUXLTM0123456789$;=_-~'`[]{}";
    std::mt19937 random(7);
    std::size_t accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string path(1 + random() % 14, ' ');
        for (char& c : path) c = alphabet[random() % alphabet.size()];
        bool normal = false;
        try {
            normal = !path.empty() && ovl::fs::isNormalImagePath(path);
        } catch (const ToolError&) {
        }
        if (!normal) continue;
        ++accepted;
        const std::string member = "volume-1/" + path;
        std::u16string key;
        ASSERT_NO_THROW(key = archive::memberPathKey(member)) << member;
        const std::string lower = core::lowerAscii(member);
        EXPECT_EQ(key, std::u16string(lower.begin(), lower.end())) << member;
    }
    EXPECT_GT(accepted, 1000u);
}

}  // namespace
}  // namespace ovl::integrity
