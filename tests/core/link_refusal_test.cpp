#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "core/atomic_file.h"
#include "core/file_copy.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/status_or_throw.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;
using test::PlantedLink;

const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"data.bin", "data"}, {"archive.log", "log\n"}, {"specs/README.md", "spec"}};

// The shared services that reach archive files refuse a planted link with the boundary's text
// (a log that is itself a link keeps its own words) and touch nothing outside.
TEST(LinkRefusal, CoreServicesRefuseAPlantedLinkAndTouchNothingOutside) {
    struct Case {
        const char* what;
        const char* member;
        std::function<void(const fs::path& dir, const fs::path& work)> run;
        std::string fileLinkMessage;  // when the member itself is a link; the refusal when empty
    } cases[] = {
        {"archive log", "archive.log",
         [](const fs::path& d, const fs::path&) {
             openArchiveLog(d);
             closeArchiveLog();
         },
         "is a symbolic link; refusing to write through it"},
        {"folder creation", "specs", [](const fs::path& d, const fs::path&) { ensureDirectory(d / "specs" / "new"); },
         ""},
        {"copy", "data.bin",
         [](const fs::path& d, const fs::path& work) { copyFileExclusive(d / "data.bin", work / "copy"); }, ""},
    };
    for (const Case& c : cases) {
        for (const PlantedLink kind : {PlantedLink::folder, PlantedLink::file}) {
            SCOPED_TRACE(std::string(c.what) + ", " + test::plantedLinkName(kind));
            const test::PlantedArchive planted(kFiles, c.member, kind);
            const std::string error = test::errorWithinBoundary(planted, kind, c.run);
            // The refusal names the path the service was working on, which leads through the link.
            const fs::path link =
                kind == PlantedLink::folder ? planted.archive / "v" / c.member : planted.archive / c.member;
            if (kind == PlantedLink::file && !c.fileLinkMessage.empty()) {
                EXPECT_NE(error.find(c.fileLinkMessage), std::string::npos) << error;
            } else {
                EXPECT_EQ(error.rfind(test::linkRefusal(link), 0), 0u) << error;
            }
            EXPECT_FALSE(fs::exists(planted.dir.path() / "copy"));
        }
    }
}

// A planted link is not "missing" to a caller that asks first: the access that follows refuses it.
TEST(LinkRefusal, APlantedLinkExistsInsideABoundary) {
    for (const PlantedLink kind : {PlantedLink::folder, PlantedLink::file}) {
        SCOPED_TRACE(test::plantedLinkName(kind));
        const test::PlantedArchive planted(kFiles, "data.bin", kind);
        const platform::FolderBoundary boundary(planted.archive);
        std::error_code error;
        EXPECT_TRUE(pathExists(planted.given(kind) / "data.bin", error));
        EXPECT_FALSE(error);
        EXPECT_FALSE(pathExists(planted.archive / "missing", error));
        EXPECT_FALSE(error);
    }
}

TEST(LinkRefusal, NothingIsRefusedOutsideABoundary) {
    const test::PlantedArchive planted(kFiles, "data.bin", PlantedLink::file);
    EXPECT_EQ(statusOrThrow(planted.archive / "data.bin").kind, platform::FileStatus::Kind::link);
    EXPECT_TRUE(pathExists(planted.archive / "data.bin"));
}

}  // namespace
}  // namespace ovl::core
