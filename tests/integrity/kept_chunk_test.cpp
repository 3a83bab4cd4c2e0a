// A chunk kept while an external engine rewrites it: a repair killed at any instant leaves the
// next pass a chunk no worse, and the kept copy is never thrown away while it is the good one.
#include "integrity/kept_chunk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "integrity/external_recovery_engine.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/recovery_engine.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity {
namespace {

using test::readFileBytes;
using test::writeBytes;

const std::string kChunk = "image.img.zst.part0001";

std::set<std::string> temporaries(const std::filesystem::path& folder) {
    std::set<std::string> found;
    for (const auto& name : test::fileNames(folder)) {
        if (name.starts_with(".ovl-repair-")) found.insert(name);
    }
    return found;
}

// A repair whose process is SIGKILLed while the engine writes the chunk (the engine, like par2,
// has kept the damaged chunk as <chunk>.1 and written part of a new one, and dies too) leaves
// the copy and its record; the next pass puts the copy back, byte for byte, and removes the
// engine's backup of that run, while a backup there before stays.
TEST(KeptChunk, ARepairKilledWhileTheEngineWritesLosesNothing) {
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto folder = dir.path() / "archive";
    std::filesystem::create_directories(folder);
    writeBytes(folder / kChunk, test::randomContent(20000, 3));
    par2::Par2::create(folder, {folder / kChunk}, 10, {});
    writeBytes(folder / (kChunk + ".7"), {7});
    const auto bytes = readFileBytes(folder / kChunk);
    const auto engine = dir.path() / "engine";
    const std::string text = "#!/bin/sh\ncd \"${2#-B}\" || exit 9\nc=" + kChunk +
                             "\nmv \"$c\" \"$c.1\" && head -c 100 \"$c.1\" > \"$c\"\nkill -KILL $PPID\nkill -KILL $$\n";
    writeBytes(engine, std::vector<std::uint8_t>(text.begin(), text.end()));
    std::filesystem::permissions(engine, std::filesystem::perms(0755));

    const pid_t repair = fork();
    ASSERT_GE(repair, 0);
    if (repair == 0) {
        resolveRecoveryEngine(engine.string());
        runExternalRecoveryEngine("repair", folder / (kChunk + ".par2"), folder, [] { return true; });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(repair, &status, 0), repair);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(readFileBytes(folder / kChunk).size(), 100u);
    ASSERT_EQ(temporaries(folder).size(), 2u);

    settleKeptChunks(folder, {kChunk}, [](const std::string&) { return false; });
    EXPECT_EQ(readFileBytes(folder / kChunk), bytes);
    EXPECT_TRUE(temporaries(folder).empty());
    EXPECT_FALSE(std::filesystem::exists(folder / (kChunk + ".1")));
    EXPECT_TRUE(std::filesystem::exists(folder / (kChunk + ".7")));
}

// What the next pass makes of what a killed run left, for each instant it may have been killed
// at and for what the owner may have done since.
TEST(KeptChunk, TheNextPassSettlesWhatAKilledRunLeft) {
    struct Case {
        const char* name;
        // After the copy was kept: what the engine, the kill and the owner left.
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& copy)> left;
        bool checksOut;      // the chunk there checks out against the list
        const char* chunk;   // what the chunk holds afterwards: "original", "repaired", "partial"
        bool backupRemoved;  // <chunk>.1, made by the run
        bool copyRemains;    // the copy (a leftover once its record is gone)
    };
    const std::vector<Case> cases = {
        {"killed while the engine wrote",
         [](const auto& f, const auto&) {
             std::filesystem::rename(f / kChunk, f / (kChunk + ".1"));
             writeBytes(f / kChunk, {1, 2, 3});
         },
         false, "original", true, false},
        {"killed once the chunk was mended",
         [](const auto& f, const auto&) {
             std::filesystem::rename(f / kChunk, f / (kChunk + ".1"));
             writeBytes(f / kChunk, {9, 9, 9});
         },
         true, "repaired", true, false},
        {"killed after the copy went back",
         [](const auto& f, const auto& copy) {
             writeBytes(f / (kChunk + ".1"), {1});
             std::filesystem::rename(copy, f / kChunk);
         },
         false, "original", true, false},
        {"a pipe swapped in by the owner",
         [](const auto& f, const auto&) {
             std::filesystem::remove(f / kChunk);
             ASSERT_EQ(mkfifo((f / kChunk).c_str(), 0600), 0);
         },
         false, "original", true, false},
        {"the copy gone, the chunk not mended",
         [](const auto& f, const auto& copy) {
             std::filesystem::rename(f / kChunk, f / (kChunk + ".1"));
             writeBytes(f / kChunk, {1, 2, 3});
             std::filesystem::remove(copy);
         },
         false, "partial", false, false},
        {"the copy no longer whole",
         [](const auto& f, const auto& copy) {
             std::filesystem::rename(f / kChunk, f / (kChunk + ".1"));
             writeBytes(f / kChunk, {1, 2, 3});
             writeBytes(copy, {4, 5, 6});
         },
         false, "partial", false, true},
    };
    test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir.path() / std::to_string(++n);
        std::filesystem::create_directories(folder);
        writeBytes(folder / kChunk, test::randomContent(5000, 11));
        const auto original = readFileBytes(folder / kChunk);
        {
            // Not settled: as a run killed before it ended leaves it.
            const KeptChunk kept(folder / kChunk, {});
        }
        std::filesystem::path copy;
        for (const auto& name : temporaries(folder)) {
            if (!name.ends_with(".kept.tmp")) copy = folder / name;
        }
        ASSERT_FALSE(copy.empty());
        ASSERT_TRUE(std::filesystem::exists(folder / keptRecordName(copy.filename().string())));
        c.left(folder, copy);
        const std::string holds = c.chunk;
        const auto before = holds == "original" ? std::vector<std::uint8_t>{} : readFileBytes(folder / kChunk);
        testing::internal::CaptureStderr();
        settleKeptChunks(folder, {kChunk}, [&](const std::string& chunk) {
            EXPECT_EQ(chunk, kChunk);
            return c.checksOut;
        });
        const std::string log = testing::internal::GetCapturedStderr();
        if (holds == "original") {
            EXPECT_EQ(readFileBytes(folder / kChunk), original);
        } else {
            EXPECT_EQ(readFileBytes(folder / kChunk), before);
        }
        EXPECT_EQ(std::filesystem::exists(folder / (kChunk + ".1")), !c.backupRemoved);
        EXPECT_EQ(std::filesystem::exists(copy), c.copyRemains);
        EXPECT_FALSE(std::filesystem::exists(folder / keptRecordName(copy.filename().string())));
        if (!c.backupRemoved) {
            EXPECT_NE(log.find("the recovery engine's backups of the chunk are kept"), std::string::npos) << log;
        }
    }
}

// A record that is not whole, or names a chunk the folder does not hold, attributes nothing: it
// goes as a leftover and leaves the chunk and any copy to the usual rules.
TEST(KeptChunk, ARecordThatAttributesNothingIsALeftover) {
    struct Case {
        const char* name;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"cut short", "ostrandvale kept chunk 1\nchunk=" + kChunk + "\ncopy=.ovl-repair-1-0.tmp\nsize=3"},
        {"another chunk", "ostrandvale kept chunk 1\nchunk=other\ncopy=.ovl-repair-1-0.tmp\nsize=3\nsha256=" +
                              std::string(64, 'a') + "\n"},
        {"a copy in another folder", "ostrandvale kept chunk 1\nchunk=" + kChunk +
                                         "\ncopy=../.ovl-repair-1-0.tmp\nsize=3\nsha256=" + std::string(64, 'a') +
                                         "\n"},
        {"not ours", "something else\n"},
    };
    test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir.path() / std::to_string(++n);
        std::filesystem::create_directories(folder);
        writeBytes(folder / kChunk, {1, 2, 3});
        writeBytes(folder / ".ovl-repair-1-0.tmp", {4, 5, 6});
        writeBytes(folder / ".ovl-repair-1-0.kept.tmp", std::vector<std::uint8_t>(c.record.begin(), c.record.end()));
        settleKeptChunks(folder, {kChunk}, [](const std::string&) { return false; });
        EXPECT_EQ(test::readFileText(folder / kChunk), "\x01\x02\x03");
        EXPECT_EQ(temporaries(folder), std::set<std::string>{".ovl-repair-1-0.tmp"});
    }
}

}  // namespace
}  // namespace ovl::integrity
