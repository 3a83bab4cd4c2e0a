// Where sets live and which files belong to one chunk's set.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "archive/checksum_list.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2_driver.h"
#include "platform/folder_boundary.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity {
namespace {

using test::writeBytes;

TEST(Par2Driver, SetAndDataDirectories) {
    test::TempDir dir;
    EXPECT_EQ(recoveryDirectory(dir.path()), dir.path());
    std::filesystem::create_directory(dir.path() / "recovery");
    EXPECT_EQ(recoveryDirectory(dir.path()), dir.path() / "recovery");
    // The folder that holds the chunk, whether the chunk is there or not and wherever its set is.
    EXPECT_EQ(par2DataDirectory(dir.path(), "x"), dir.path());
    writeBytes(dir.path() / "recovery" / "x", {1});
    EXPECT_EQ(par2DataDirectory(dir.path(), "x"), dir.path());
    EXPECT_EQ(par2DataDirectory(dir.path(), "sub/x"), dir.path() / "sub");
}

TEST(Par2Driver, RecoveryVolumesAndStaleFiles) {
    test::TempDir dir;
    const std::string chunk = "image.img.zst.part0001";
    EXPECT_FALSE(hasRecoveryVolume(dir.path() / "absent", chunk));
    writeBytes(dir.path() / (chunk + ".vol0+1.par2"), {});
    std::filesystem::create_directory(dir.path() / (chunk + ".vol1+2.par2"));
    EXPECT_FALSE(hasRecoveryVolume(dir.path(), chunk));
    writeBytes(dir.path() / (chunk + ".vol3+4.par2"), {1});
    EXPECT_TRUE(hasRecoveryVolume(dir.path(), chunk));

    writeBytes(dir.path() / (chunk + ".par2"), {1});
    writeBytes(dir.path() / "image.img.zst.part00010.par2", {1});
    writeBytes(dir.path() / (chunk + ".txt"), {1});
    // The files of the set just made stay.
    removeStalePar2Files(dir.path(), chunk, {dir.path() / (chunk + ".par2")});
    EXPECT_EQ(test::fileNames(dir.path()),
              (std::set<std::string>{chunk + ".par2", chunk + ".txt", chunk + ".vol1+2.par2",
                                     "image.img.zst.part00010.par2"}));
    removeStalePar2Files(dir.path(), chunk, {});
    EXPECT_EQ(test::fileNames(dir.path()),
              (std::set<std::string>{chunk + ".txt", chunk + ".vol1+2.par2", "image.img.zst.part00010.par2"}));
    removeStalePar2Files(dir.path() / "absent", chunk, {});
}

TEST(Par2Driver, SetMembersAgainstTheChecksumList) {
    test::TempDir dir;
    const std::string chunk = "c.bin";
    std::string reason;
    EXPECT_FALSE(par2SetMatchesChecksumList(dir.path(), dir.path(), chunk, reason));
    EXPECT_EQ(reason, "no PAR2 set members found");
    writeBytes(dir.path() / chunk, test::randomContent(5000, 1));
    par2::Par2::create(dir.path(), {dir.path() / chunk}, 10, {});
    EXPECT_FALSE(par2SetMatchesChecksumList(dir.path(), dir.path(), chunk, reason));
    EXPECT_EQ(reason.rfind("c.bin.", 0), 0u) << reason;

    archive::buildChecksumListUnguarded(dir.path());
    EXPECT_TRUE(par2SetMatchesChecksumList(dir.path(), dir.path(), chunk, reason)) << reason;
    // A volume lost after the list was made: what is left still verifies, but the set is incomplete.
    std::string volume;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind(chunk + ".vol", 0) == 0) volume = entry.path().filename().string();
    }
    ASSERT_FALSE(volume.empty());
    std::filesystem::remove(dir.path() / volume);
    EXPECT_FALSE(par2SetMatchesChecksumList(dir.path(), dir.path(), chunk, reason));
    EXPECT_EQ(reason, "listed PAR2 set member is missing: " + volume);
}

// A `recovery` link is refused in the archive folder's words whatever it leads to, whether or
// not the command already holds a boundary over the folder; the sets it leads to are not used.
TEST(Par2Driver, ALinkedRecoveryFolderIsRefused) {
    const struct {
        const char* what;
        const char* target;  // below the outside folder
        bool outerBoundary;
    } cases[] = {
        {"to another archive's sets", "recovery", false},
        {"to another archive's sets, inside a boundary", "recovery", true},
        {"to a file", "recovery/c.bin.par2", true},
        {"dangling", "gone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::PlantedLinks planted;
        std::filesystem::create_directories(planted.outside / "recovery");
        writeBytes(planted.outside / "recovery" / "c.bin.par2", {1, 2, 3});
        const std::filesystem::path link = planted.plant("recovery", planted.outside / c.target);
        std::optional<platform::FolderBoundary> boundary;
        if (c.outerBoundary) boundary.emplace(planted.archive);
        EXPECT_EQ(test::errorOf([&] { recoveryDirectory(planted.archive); }), test::linkRefusal(link));
    }
}

// The set functions reach a set only from the archive folder: a set folder or a chunk behind a
// planted link is refused, and nothing behind the link is read, written, created or removed.
TEST(Par2Driver, SetsBehindALinkAreRefusedAndLeftAlone) {
    test::PlantedLinks planted;
    const std::string chunk = "c.bin";
    writeBytes(planted.outside / chunk, test::randomContent(5000, 2));
    par2::Par2::create(planted.outside, {planted.outside / chunk}, 10, {});
    writeBytes(planted.outside / (chunk + ".partial"), {9});
    const auto before = planted.outsideFiles();
    const std::filesystem::path v = planted.plant("v", planted.outside);
    const platform::FolderBoundary boundary(planted.archive);
    const std::string reached = test::linkRefusal(v);
    const struct {
        const char* what;
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {"recovery volumes", [&] { hasRecoveryVolume(v, chunk); }, reached},
        {"stale set files", [&] { removeStalePar2Files(v, chunk, {}); }, reached},
        {"set files", [&] { par2::findPar2Files(v / (chunk + ".par2")); }, test::linkRefusal(v / (chunk + ".par2"))},
        {"set creation", [&] { par2::Par2::create(planted.archive, {v / chunk}, 10, {}); },
         test::linkRefusal(v / chunk)},
        {"set creation into the link", [&] { par2::Par2::create(v, {v / chunk}, 10, {}); },
         test::linkRefusal(v / chunk)},
    };
    for (const auto& c : cases) EXPECT_EQ(test::errorOf(c.run), c.message) << c.what;
    std::string reason;
    EXPECT_FALSE(par2SetMatchesChecksumList(planted.archive, v, chunk, reason));
    EXPECT_EQ(reason, "cannot enumerate recovery directory: " + reached);
    // The engines report a set they may not read as unhealthy or unrepaired.
    EXPECT_FALSE(runPar2Verify(v / (chunk + ".par2"), v));
    EXPECT_FALSE(runPar2Repair(v / (chunk + ".par2"), v, 5000));
    EXPECT_EQ(planted.outsideFiles(), before);
    EXPECT_EQ(test::fileNames(planted.archive), (std::set<std::string>{"v"}));
}

// Links standing as members of a real set folder are neither counted, followed nor listed as
// members; removing stale files removes the link, never what it leads to.
TEST(Par2Driver, LinkedSetMembersAreNotFollowed) {
    test::PlantedLinks planted;
    const std::string chunk = "c.bin";
    writeBytes(planted.outside / "big.par2", {1, 2, 3});
    const platform::FolderBoundary boundary(planted.archive);
    planted.plant(chunk + ".vol0+1.par2", planted.outside / "big.par2");
    EXPECT_FALSE(hasRecoveryVolume(planted.archive, chunk));
    EXPECT_EQ(par2::findPar2Files(planted.archive / (chunk + ".par2")), std::vector<std::filesystem::path>{});
    removeStalePar2Files(planted.archive, chunk, {});
    EXPECT_EQ(test::fileNames(planted.archive), std::set<std::string>{});
    EXPECT_EQ(planted.outsideFiles(), (std::map<std::string, std::string>{{"big.par2", "\x01\x02\x03"}}));
}

}  // namespace
}  // namespace ovl::integrity
