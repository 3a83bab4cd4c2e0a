#include "capture/archive_folder/archive_member.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "test_support/error_text.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

namespace fs = std::filesystem;
using Kind = platform::FileStatus::Kind;

TEST(MemberStatus, InsideTheBoundaryALinkStandingThereOrOnTheWayIsRefused) {
    test::TempDir tmp;
    const fs::path archive = tmp.path() / "archive";
    fs::create_directories(archive / "specs");
    std::ofstream(archive / "manifest.toml") << "kept\n";
    const test::LinksPlantedIn planted(archive);
    const fs::path fileLink = planted.toFile("capture-state.toml");
    const fs::path folderLink = planted.toFolder("provenance");
    const platform::FolderBoundary boundary(archive);
    ASSERT_EQ(boundary.error(), 0);

    struct Case {
        const char* what;
        fs::path path;
        Kind kind;            // when accepted
        std::string refusal;  // when refused
    } cases[] = {
        {"a file", archive / "manifest.toml", Kind::regular, ""},
        {"a folder", archive / "specs", Kind::folder, ""},
        {"nothing", archive / "image.index", Kind::missing, ""},
        {"a link to a file", fileLink, Kind::link, test::LinksPlantedIn::refusal(fileLink)},
        {"a link to a folder", folderLink, Kind::link, test::LinksPlantedIn::refusal(folderLink)},
        {"a file through a folder link", folderLink / "file", Kind::link,
         test::LinksPlantedIn::refusal(folderLink / "file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::FileStatus status;
        const int error = memberStatus(c.path, status);
        if (c.refusal.empty()) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(status.kind, c.kind);
        } else {
            EXPECT_EQ(error, platform::throughLink);
            EXPECT_EQ(test::errorOf([&] { throwMemberError(error, "reading the journal"); }), c.refusal);
        }
    }
    EXPECT_TRUE(planted.outsideUntouched());
}

TEST(MemberStatus, OutsideABoundaryALinkIsReportedAsOne) {
    test::TempDir tmp;
    const test::LinksPlantedIn planted(tmp.path() / "archive");
    fs::create_directories(tmp.path() / "archive");
    platform::FileStatus status;
    EXPECT_EQ(memberStatus(planted.toFolder("provenance"), status), 0);
    EXPECT_EQ(status.kind, Kind::link);
}

TEST(ThrowMemberError, GivesTheSystemsTextAfterWhatWasDone) {
    EXPECT_EQ(test::errorOf([] { throwMemberError(ENOENT, "failed to remove rescue spool"); }),
              "failed to remove rescue spool: No such file or directory");
}

}  // namespace
}  // namespace ovl::capture
