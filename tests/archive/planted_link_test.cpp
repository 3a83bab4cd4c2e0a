// The archive's readers under the archive folder's boundary: a symbolic link planted in the
// folder, on the way to a member or as the member itself, is refused with the boundary's text
// (or reported as the failure the reader reports for an unreadable file, naming the refusal),
// and nothing outside the archive is read into a result or changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive/archive_file_walk.h"
#include "archive/archive_status.h"
#include "archive/bag_export.h"
#include "archive/checksum_lookup.h"
#include "archive/checksum_verification.h"
#include "archive/cms_file_read.h"
#include "archive/file_hash.h"
#include "archive/file_snapshot.h"
#include "archive/frame_index.h"
#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "platform/folder_boundary.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::PlantedLink;

// A reader that reports a failure in words instead of throwing, as a throw of those words.
void throwIfFailed(bool ok, const std::string& failure) {
    if (!ok) throw ToolError(failure);
}

TEST(PlantedLink, EveryArchiveReaderRefusesTheLinkAndTouchesNothingOutside) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"manifest.toml", "# empty\n"}, {"MANIFEST.sha256", test::listLine("data", "data.bin")},
        {"data.bin", "data"},           {"ARCHIVE_STATUS.txt", "state=complete\n"},
        {"image.index", "index\n"},     {"manifest.toml.p7s", "signature"},
    };
    struct Case {
        const char* what;
        const char* member;  // the member planted as a link
        // What is reached first through the folder link ("" for the folder: a read of the list
        // asks the archive folder's owner first, to judge the list's own).
        const char* firstRead;
        std::function<void(const fs::path& dir, const fs::path& work)> run;
    } cases[] = {
        {"manifest", "manifest.toml", "manifest.toml", [](const fs::path& d, const fs::path&) { readManifest(d); }},
        {"status file", "ARCHIVE_STATUS.txt", "ARCHIVE_STATUS.txt",
         [](const fs::path& d, const fs::path&) { readArchiveStatus(d, "state"); }},
        {"signed bytes", "manifest.toml", "manifest.toml",
         [](const fs::path& d, const fs::path&) { readFileForCms(d / "manifest.toml"); }},
        {"snapshot", "manifest.toml.p7s", "manifest.toml.p7s",
         [](const fs::path& d, const fs::path&) { snapshotFileBytes(d / "manifest.toml.p7s"); }},
        {"hash", "MANIFEST.sha256", "MANIFEST.sha256",
         [](const fs::path& d, const fs::path&) { sha256File(d / "MANIFEST.sha256"); }},
        {"frame index", "image.index", "image.index",
         [](const fs::path& d, const fs::path&) { readFrameIndex(d, ArchiveManifest{}); }},
        {"checksum verification: the list", "MANIFEST.sha256", "",
         [](const fs::path& d, const fs::path&) { verifyArchiveChecksums(d, {}); }},
        {"checksum verification: a listed file", "data.bin", "",
         [](const fs::path& d, const fs::path&) { verifyArchiveChecksums(d, {}); }},
        {"checksum lookup", "MANIFEST.sha256", "",
         [](const fs::path& d, const fs::path&) {
             std::string digest;
             std::string failure;
             throwIfFailed(lookupChecksumEntry(d, "data.bin", digest, failure), failure);
         }},
        {"checksummed file", "data.bin", "",
         [](const fs::path& d, const fs::path&) {
             std::string failure;
             throwIfFailed(verifyChecksummedFile(d, "data.bin", failure), failure);
         }},
        {"file walk", "data.bin", "", [](const fs::path& d, const fs::path&) { listArchiveFiles(d, {}); }},
        // The export checks the folder itself first, as every command on an archive does.
        {"bag export", "data.bin", "", [](const fs::path& d, const fs::path& work) { exportBag(d, work / "bag"); }},
    };
    for (const Case& c : cases) {
        for (const PlantedLink kind : {PlantedLink::folder, PlantedLink::file}) {
            SCOPED_TRACE(std::string(c.what) + ", " + test::plantedLinkName(kind));
            // The export checks the manifest before its files; a listed file that is a link has
            // its own refusal, which the export's tests hold.
            if (std::string(c.what) == "bag export" && kind == PlantedLink::file) continue;
            const test::PlantedArchive planted(files, c.member, kind);
            const fs::path refused = kind == PlantedLink::file ? planted.archive / c.member
                                     : *c.firstRead == '\0'    ? planted.archive / "v"
                                                               : planted.archive / "v" / c.firstRead;
            // Verification names a listed file that is itself a link as the member it is.
            const bool memberNamed =
                std::string(c.what) == "checksum verification: a listed file" && kind == PlantedLink::file;
            EXPECT_EQ(test::errorWithinBoundary(planted, kind, c.run),
                      memberNamed ? "archive member is a symbolic link, not a file: " + refused.string()
                                  : test::linkRefusal(refused));
            EXPECT_FALSE(fs::exists(planted.dir.path() / "bag" / "data"));
        }
    }
}

// Outside every boundary a link inside the archive is never followed by the walk either: it is
// no file of the archive, and the lists and the bag pass over it.
TEST(PlantedLink, TheWalkPassesOverLinksOutsideABoundary) {
    const test::PlantedArchive planted({{"manifest.toml", "# empty\n"}, {"data.bin", "data"}}, "data.bin",
                                       PlantedLink::file);
    fs::create_directory_symlink(planted.outside, planted.archive / "v");
    std::vector<std::string> listed;
    for (const ArchiveFile& file : listArchiveFiles(planted.archive, {})) listed.push_back(file.relative);
    EXPECT_EQ(listed, std::vector<std::string>{"manifest.toml"});
}

}  // namespace
}  // namespace ovl::archive
