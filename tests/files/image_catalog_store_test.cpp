#include "files/image_catalog_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/checksum_lookup.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/scoped_environment.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::files {
namespace {
namespace fs = std::filesystem;
using test::errorOf;

// saveImageCatalog with a stand-in worker: a shell script that prints `output` and exits with
// `code`, run (from root) as the sudo user nobody.
class CatalogWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        archive_ = test::buildTestArchive(tmp_.path() / "a", test::oneChunkArchiveOptions());
    }
    // `command` is what the script must be asked to do, else it exits with 3.
    fs::path worker(const std::string& output, int code, const std::string& command = "catalog-worker") {
        const fs::path script = tmp_.path() / ("worker" + std::to_string(++workers_));
        test::writeText(script, "#!/bin/sh\n[ \"$1\" = " + command + " ] && [ -r \"$2/manifest.toml\" ] || exit 3\n" +
                                    "printf '%s' '" + output + "'\nexit " + std::to_string(code) + "\n");
        // Installed as the program is (0755): the worker starts with root's group as its effective
        // one, which a file of root's group with no group bits would shut out.
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        return script;
    }
    std::string catalogText(const std::string& sha) {
        return "ostrandvale-image-catalog-v1\t" + sha +
               "\nissue\t1\tunsupported filesystem\tno reader\ncomplete\t0\t1\n";
    }

    test::TempDir tmp_;
    test::TestArchive archive_;
    int workers_ = 0;
    test::ScopedEnvironment sudoUid_{"SUDO_UID", "65534"};
    test::ScopedEnvironment sudoGid_{"SUDO_GID", "65534"};
};

TEST_F(CatalogWorkerTest, StoresTheWorkersOutputOnlyWhenItIsSoundAndOfThisImage) {
    const fs::path& dir = archive_.dir;
    const std::string own = catalogText(archive_.manifest.integrity.raw_image_sha256);
    EXPECT_EQ(errorOf([&] { saveImageCatalog(dir, worker(own, 2)); }),
              "unelevated image catalog worker failed (exit 2)");
    EXPECT_EQ(errorOf([&] { saveImageCatalog(dir, worker(catalogText(std::string(64, 'f')), 0)); }),
              "catalog worker returned the wrong image identity");
    EXPECT_EQ(errorOf([&] { saveImageCatalog(dir, worker("ostrandvale-image-catalog-v1", 0)); }),
              "invalid image catalog header");
    EXPECT_FALSE(fs::exists(dir / "image-files.tsv"));
    // A caller without a guard (the capture) has just hashed the chunk files: its worker is the
    // one that does not hash them again.
    EXPECT_EQ(errorOf([&] { saveImageCatalog(dir, worker(own, 0, "catalog-files")); }),
              "unelevated image catalog worker failed (exit 3)");

    test::writeText(dir / kImageCatalogUnavailableName, "the catalog step failed\n");
    const ImageCatalog saved = saveImageCatalog(dir, worker(own, 0));
    EXPECT_TRUE(saved.partial);
    EXPECT_EQ(test::readFileText(dir / "image-files.tsv"), own);
    EXPECT_FALSE(fs::exists(dir / kImageCatalogUnavailableName));
    std::string reason;
    EXPECT_TRUE(archive::verifyChecksummedFile(dir, "image-files.tsv", reason)) << reason;
    EXPECT_EQ(loadImageCatalog(dir), saved);

    // Within the archive's boundary the catalog is never read through a link planted there.
    fs::create_directory_symlink(dir, dir / "v");
    const platform::FolderBoundary boundary(dir);
    EXPECT_EQ(errorOf([&] { loadImageCatalog(dir / "v"); }),
              "archive member path passes through a symbolic link: " + (dir / "v" / "image-files.tsv").string());
}

// The worker starts in the root folder, not in the caller's, from which it could open by
// relative name what its account cannot reach; an archive named relative to the caller's
// folder still reaches it.
TEST_F(CatalogWorkerTest, TheWorkerStartsInTheRootFolderAndStillReachesARelativelyNamedArchive) {
    const std::string own = catalogText(archive_.manifest.integrity.raw_image_sha256);
    const fs::path script = tmp_.path() / "rooted-worker";
    test::writeText(script, "#!/bin/sh\n[ \"$(pwd -P)\" = / ] || exit 4\n[ -r \"$2/manifest.toml\" ] || exit 3\n" +
                                std::string("printf '%s' '") + own + "'\n");
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
    const fs::path kept = fs::current_path();
    fs::current_path(tmp_.path());
    const std::string error = errorOf([&] { saveImageCatalog(archive_.dir.filename(), script); });
    fs::current_path(kept);
    EXPECT_EQ(error, "");
    EXPECT_EQ(test::readFileText(archive_.dir / "image-files.tsv"), own);
}

}  // namespace
}  // namespace ovl::files
