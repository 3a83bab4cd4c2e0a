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

constexpr auto leftAlone = OutputFolder::Existing::leftAlone;
constexpr auto followed = OutputFolder::Existing::followed;
constexpr auto neverLinked = OutputFolder::Existing::neverLinked;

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
        const OutputFolder chain(dir.path() / "a" / "b" / "c/", followed);
        EXPECT_TRUE(chain.created());
        platform::FileHandle file;
        ASSERT_EQ(platform::createExclusive(dir.path() / "a" / "b" / "c" / "h.jsonl", file), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "c" / "h.jsonl"));
    EXPECT_FALSE(OutputFolder(dir.path() / "existing", followed).created());
    // A link in the path the user typed leads to the folder it names.
    EXPECT_FALSE(OutputFolder(dir.path() / "link", followed).created());
    EXPECT_TRUE(OutputFolder(dir.path() / "link" / "new", neverLinked).created());
    EXPECT_TRUE(fs::is_directory(elsewhere / "new"));
    for (const char* taken : {"existing", "link", "a"}) {
        EXPECT_FALSE(OutputFolder(dir.path() / taken, leftAlone).created()) << taken;
    }
    EXPECT_TRUE(OutputFolder(dir.path() / "fresh", leftAlone).created());
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

    // The output's own folder: one standing there is used and written below its descriptor, a
    // link at its name never, while a link above it is the user's path.
    {
        const OutputFolder existing(dir.path() / "existing", neverLinked);
        EXPECT_FALSE(existing.created());
        platform::FileHandle file;
        ASSERT_EQ(platform::createExclusive(dir.path() / "existing" / "drive-health.toml", file), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "existing" / "drive-health.toml"));
    EXPECT_FALSE(OutputFolder(dir.path() / "link" / "new", neverLinked).created());
    try {
        const OutputFolder linked(dir.path() / "link", neverLinked);
        ADD_FAILURE() << "used a folder through a link at its own name";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the output folder " + (dir.path() / "link").string() +
                      " is a symbolic link, which is never followed; name the folder itself");
    }

    std::ofstream(dir.path() / "file") << "x\n";
    try {
        const OutputFolder blocked(dir.path() / "file" / "sub", followed);
        ADD_FAILURE() << "made a folder below a file";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "failed to create directory " + (dir.path() / "file" / "sub").string() + ": Not a directory");
    }
}

}  // namespace
}  // namespace ovl::core
