/*
 * Checks that liesWithin(path, folder) judges where a path really leads, by building a small tree
 * with links into and out of an archive folder and asking about paths through them.
 */
#include "archive/path_containment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;

TEST(PathContainment, ResolvesLinksAndDotsBeforeComparing) {
    test::TempDir root;
    const fs::path archive = root.path() / "archive";
    fs::create_directories(archive / "specs");
    fs::create_directories(root.path() / "archive2");
    fs::create_directory_symlink(archive / "specs", root.path() / "into-archive");
    fs::create_directory_symlink(root.path() / "archive2", archive / "out-link");

    // The folder counts as lying within itself, also with a trailing separator or as specs/.., and
    // a path need not exist: new/bag is never created. out-link is spelled inside the archive but
    // leads to archive2, so it counts as outside.
    const std::pair<fs::path, bool> cases[] = {
        {archive, true},
        {archive / "", true},
        {archive / "new" / "bag", true},
        {archive / "specs" / "..", true},
        {root.path() / "into-archive" / "report.html", true},
        {root.path() / "archive2" / "x", false},  // a shared prefix of letters is not containment
        {root.path(), false},
        {archive / ".." / "bag", false},
        {archive / "out-link" / "r.html", false},
    };
    for (const auto& [path, inside] : cases) EXPECT_EQ(liesWithin(path, archive), inside) << path;
    // ".." after a link climbs from where the link leads (into-archive/.. is the archive).
    EXPECT_TRUE(liesWithin(archive / "x", root.path() / "into-archive" / ".."));
}

}  // namespace
}  // namespace ovl::archive
