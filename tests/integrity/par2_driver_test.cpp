// Where sets live and which files belong to one chunk's set.
#include <gtest/gtest.h>

#include "archive/checksum_list.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2_driver.h"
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
    EXPECT_EQ(test::fileNames(dir.path()), (std::set<std::string>{chunk + ".txt", chunk + ".vol1+2.par2",
                                                                  "image.img.zst.part00010.par2"}));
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

}  // namespace
}  // namespace ovl::integrity
