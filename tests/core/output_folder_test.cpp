#include "core/output_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;

// A missing output folder is made with every missing folder above it, and what is made inside
// it goes there; one already there is used as it is, or, when the output must be new, left alone
// whatever stands at the name.
TEST(OutputFolder, MakesWhatIsMissingUsesWhatStandsAndLeavesATakenNewName) {
    test::TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory(dir.path() / "existing");
    fs::create_symlink(elsewhere, dir.path() / "link");
    {
        const OutputFolder chain(dir.path() / "a" / "b" / "c/", false);
        EXPECT_TRUE(chain.created());
        platform::FileHandle file;
        ASSERT_EQ(platform::createExclusive(dir.path() / "a" / "b" / "c" / "h.jsonl", file), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "c" / "h.jsonl"));
    EXPECT_FALSE(OutputFolder(dir.path() / "existing", false).created());
    // A link in the path the user typed leads to the folder it names.
    EXPECT_FALSE(OutputFolder(dir.path() / "link", false).created());
    EXPECT_TRUE(OutputFolder(dir.path() / "link" / "new", false).created());
    EXPECT_TRUE(fs::is_directory(elsewhere / "new"));
    for (const char* taken : {"existing", "link", "a"}) {
        EXPECT_FALSE(OutputFolder(dir.path() / taken, true).created()) << taken;
    }
    EXPECT_TRUE(OutputFolder(dir.path() / "fresh", true).created());
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

    std::ofstream(dir.path() / "file") << "x\n";
    try {
        const OutputFolder blocked(dir.path() / "file" / "sub", false);
        ADD_FAILURE() << "made a folder below a file";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "failed to create directory " + (dir.path() / "file" / "sub").string() + ": Not a directory");
    }
}

}  // namespace
}  // namespace ovl::core
