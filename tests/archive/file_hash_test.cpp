// Hashing a member reads it in blocks, never past the size the manifest records for it, and a
// cancel ends the read between blocks however large the file (a sparse one costs nothing).
#include "archive/file_hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/tool_error.h"
#include "core/control.h"
#include "test_support/archive_tree.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

using test::sha256Of;

TEST(FileHash, AFileLargerThanItsLimitIsNeverHashed) {
    test::TempDir dir;
    const std::string head(753, 'h');
    struct Case {
        const char* name;
        std::uint64_t size;  // the file: `head`, then zeros (a sparse tail) up to this size
        std::uint64_t limit;
        std::optional<std::string> digest;
    };
    const std::string twoBlocks = head + std::string(2 * kFileHashBlockSize - head.size(), '\0');
    const std::vector<Case> cases = {
        {"shorter than the limit", head.size(), head.size() + 1, sha256Of(head)},
        {"exactly the limit", head.size(), head.size(), sha256Of(head)},
        {"one byte more", head.size() + 1, head.size(), std::nullopt},
        {"a sparse file of 64 GiB", std::uint64_t{64} << 30, head.size(), std::nullopt},
        {"two whole blocks, the limit at their end", 2 * kFileHashBlockSize, 2 * kFileHashBlockSize,
         sha256Of(twoBlocks)},
        {"empty, limit 0", 0, 0, sha256Of("")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / std::to_string(++n);
        test::writeText(path, c.size == 0 ? std::string() : head);
        std::filesystem::resize_file(path, c.size);
        EXPECT_EQ(sha256FileWithin(path, c.limit), c.digest);
    }
}

// A cancel is looked for before every block but the first: a large file stops at once, while a
// file shorter than one block (the status a cancelled run still records) is read whole.
TEST(FileHashDeathTest, ACancelEndsAHashBetweenBlocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const auto small = dir.path() / "small";
    const auto sparse = dir.path() / "sparse";
    test::writeText(small, std::string(kFileHashBlockSize - 1, 's'));
    test::writeText(sparse, "x");
    std::filesystem::resize_file(sparse, std::uint64_t{4} << 30);
    EXPECT_EXIT(
        {
            core::setControlDirectory(dir.path());
            test::writeText(dir.path() / "cancel", "");
            if (sha256File(small) != sha256Of(std::string(kFileHashBlockSize - 1, 's'))) std::exit(2);
            try {
                sha256File(sparse);
            } catch (const CancelledError& e) {
                std::exit(std::string(e.what()) == "cancelled by user during hashing " + sparse.string() ? 0 : 3);
            }
            std::exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::archive
