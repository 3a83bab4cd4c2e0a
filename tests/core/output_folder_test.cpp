#include "core/output_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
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
        const OutputFolder chain(dir.path() / "a" / "b" / "c/", followed, "--out");
        EXPECT_TRUE(chain.created());
        platform::FileHandle file;
        ASSERT_EQ(platform::createExclusive(dir.path() / "a" / "b" / "c" / "h.jsonl", file), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "c" / "h.jsonl"));
    EXPECT_FALSE(OutputFolder(dir.path() / "existing", followed, "--out").created());
    // A link in the path the user typed leads to the folder it names.
    EXPECT_FALSE(OutputFolder(dir.path() / "link", followed, "--out").created());
    EXPECT_TRUE(OutputFolder(dir.path() / "link" / "new", neverLinked, "--out").created());
    EXPECT_TRUE(fs::is_directory(elsewhere / "new"));
    for (const char* taken : {"existing", "link", "a"}) {
        EXPECT_FALSE(OutputFolder(dir.path() / taken, leftAlone, "--out").created()) << taken;
    }
    EXPECT_TRUE(OutputFolder(dir.path() / "fresh", leftAlone, "--out").created());
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

    // The output's own folder: one standing there is used and written below its descriptor, a
    // link at its name never, while a link above it is the user's path.
    {
        const OutputFolder existing(dir.path() / "existing", neverLinked, "--out");
        EXPECT_FALSE(existing.created());
        platform::FileHandle file;
        ASSERT_EQ(platform::createExclusive(dir.path() / "existing" / "drive-health.toml", file), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "existing" / "drive-health.toml"));
    EXPECT_FALSE(OutputFolder(dir.path() / "link" / "new", neverLinked, "--out").created());
    try {
        const OutputFolder linked(dir.path() / "link", neverLinked, "--out");
        ADD_FAILURE() << "used a folder through a link at its own name";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the output folder " + (dir.path() / "link").string() +
                      " is a symbolic link, which is never followed; name the folder itself");
    }

    std::ofstream(dir.path() / "file") << "x\n";
    try {
        const OutputFolder blocked(dir.path() / "file" / "sub", followed, "--out");
        ADD_FAILURE() << "made a folder below a file";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "failed to create directory " + (dir.path() / "file" / "sub").string() + ": Not a directory");
    }
}

// The one check of every output: a folder or file inside an archive folder (one that holds
// manifest.toml or a capture journal, of any kind), at any depth, reached by any path or link,
// is refused with archive --out's sentence before anything is made; outside, nothing is refused.
TEST(OutputFolder, RefusesAnOutputInsideAnyArchiveFolderBeforeMakingAnything) {
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive / "specs" / "deep");
    std::ofstream(archive / "manifest.toml") << "x\n";
    const fs::path journaled = dir.path() / "journaled";  // a capture still being made
    fs::create_directory(journaled);
    std::ofstream(journaled / "capture-state.toml") << "x\n";
    const fs::path odd = dir.path() / "odd";  // a manifest.toml that is no file still marks it
    fs::create_directories(odd / "manifest.toml");
    fs::create_directory(dir.path() / "archive2");
    fs::create_directory_symlink(archive / "specs", dir.path() / "into-archive");
    fs::create_directory_symlink(dir.path() / "archive2", archive / "out-link");
    const std::string real = fs::canonical(archive).string();

    const struct {
        fs::path path;
        std::string inside;  // the archive folder it lies in, or empty
    } cases[] = {
        {archive, real},
        {archive / "new", real},
        {archive / "specs" / "deep" / "new" / "deeper", real},
        {archive / "specs" / ".." / "new", real},
        {dir.path() / "into-archive" / "new", real},
        {dir.path() / "into-archive" / ".." / "new", real},
        {journaled / "new", fs::canonical(journaled).string()},
        {odd / "new", fs::canonical(odd).string()},
        {dir.path() / "archive2" / "new", ""},  // a shared prefix of letters is not containment
        {archive / ".." / "new", ""},
        {archive / "out-link" / "new", ""},  // a link out of the archive leads out of it
        {dir.path() / "new", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(enclosingArchiveFolder(c.path).string(), c.inside);
        const std::string problem = c.inside.empty()
                                        ? std::string()
                                        : "--out " + c.path.string() + " lies inside the archive directory " +
                                              c.inside + "; choose a folder outside it";
        EXPECT_EQ(outputInsideArchiveProblem(c.path, "--out"), problem);
        if (c.inside.empty()) continue;
        for (const auto existing : {leftAlone, followed, neverLinked}) {
            try {
                const OutputFolder made(c.path, existing, "--out");
                ADD_FAILURE() << "made an output folder inside an archive";
            } catch (const ToolError& error) {
                EXPECT_EQ(std::string(error.what()), problem);
            }
        }
        // An output file is taken only in a folder that exists.
        if (!fs::is_directory(c.path.parent_path())) continue;
        try {
            requireOutputFolder(c.path, "the report");
            ADD_FAILURE() << "took an output file inside an archive";
        } catch (const ToolError& error) {
            EXPECT_EQ(std::string(error.what()), "the report " + c.path.string() +
                                                     " lies inside the archive directory " + c.inside +
                                                     "; choose a folder outside it");
        }
    }
    // Nothing was made in any archive; outside them an output folder is made as before.
    EXPECT_FALSE(fs::exists(archive / "new"));
    EXPECT_FALSE(fs::exists(archive / "specs" / "deep" / "new"));
    EXPECT_FALSE(fs::exists(journaled / "new"));
    EXPECT_FALSE(fs::exists(odd / "new"));
    EXPECT_TRUE(OutputFolder(dir.path() / "archive2" / "new", followed, "--out").created());
    EXPECT_TRUE(OutputFolder(archive / "out-link" / "deeper", neverLinked, "--out").created());
    EXPECT_TRUE(fs::is_directory(dir.path() / "archive2" / "deeper"));
    requireOutputFolder(dir.path() / "r.html", "the report");
}

// A marker counts only when root or the folder's owner made it: in a folder every account may add
// to, another account's manifest.toml would otherwise have every output below it refused.
TEST(OutputFolder, AMarkerOfAnotherAccountMakesNoArchive) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
    constexpr unsigned kOther = 65534;
    test::TempDir dir;
    const struct {
        const char* folder;
        unsigned folderOwner;
        unsigned markerOwner;
        bool archive;
    } cases[] = {
        {"shared", 0, kOther, false},     // planted in root's sticky folder open to all
        {"users", kOther, 0, true},       // root's archive in a user's folder
        {"own", kOther, kOther, true},    // a user's own archive
        {"roots", 0, 0, true},            // root's own archive
        {"other", kOther, 12345, false},  // a third account's, in a user's folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = dir.path() / c.folder;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
        std::ofstream(folder / "manifest.toml") << "planted\n";
        ASSERT_EQ(::chown((folder / "manifest.toml").c_str(), c.markerOwner, c.markerOwner), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        EXPECT_EQ(holdsArchive(folder), c.archive);
        const fs::path out = folder / "out";
        EXPECT_EQ(outputInsideArchiveProblem(out, "--out").empty(), !c.archive);
        if (!c.archive) {
            EXPECT_TRUE(OutputFolder(out, followed, "--out").created());
        }
    }
}

}  // namespace
}  // namespace ovl::core
