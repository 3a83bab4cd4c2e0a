// A chunk kept while an external engine rewrites it: a repair killed at any instant leaves the
// next pass a chunk no worse, and the kept copy is never thrown away while it is the good one.
#include "integrity/kept_chunk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "core/digest.h"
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
        runExternalRecoveryEngine("repair", folder / (kChunk + ".par2"), folder, 20000, [] { return true; });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(repair, &status, 0), repair);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(readFileBytes(folder / kChunk).size(), 100u);
    ASSERT_EQ(temporaries(folder).size(), 2u);

    settleKeptChunks(folder, {{kChunk, 20000}}, [](const std::string&) { return false; });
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
            const KeptChunk kept(folder / kChunk, 5000, {});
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
        settleKeptChunks(folder, {{kChunk, 5000}}, [&](const std::string& chunk) {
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

// The record of the copy `bytes`, as a run of the program writes it.
std::string recordOf(const std::vector<std::uint8_t>& bytes) {
    return "ostrandvale kept chunk 1\nchunk=" + kChunk +
           "\ncopy=.ovl-repair-1-0.tmp\nsize=" + std::to_string(bytes.size()) +
           "\nsha256=" + core::sha256Hex(bytes.data(), bytes.size()) + "\n";
}

// A record counts only when the program could have made it and its copy: one that is not whole,
// names a chunk the folder does not hold, or that another account could have planted with its
// copy (whoever writes a record writes a copy that matches it) attributes nothing. It goes as a
// leftover and leaves the chunk as it is; its copy is never put in place. The program's own, and
// the chunk owner's, still go back.
TEST(KeptChunk, OnlyARecordAndCopyTheProgramCouldHaveMadeCount) {
    constexpr unsigned kOther = 65534;  // nobody
    const std::vector<std::uint8_t> junk{4, 5, 6};
    const std::vector<std::uint8_t> longer{4, 5, 6, 7};
    const auto own = [](const std::filesystem::path&) {};
    const auto give = [](const std::filesystem::path& path) { ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0); };
    const std::string copy = ".ovl-repair-1-0.tmp";
    const std::string record = ".ovl-repair-1-0.kept.tmp";
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::uint8_t> copy;
        std::function<void(const std::filesystem::path& folder)> forge;
        bool needsRoot;
        bool putBack;
    };
    const std::vector<Case> cases = {
        {"cut short", "ostrandvale kept chunk 1\nchunk=" + kChunk + "\ncopy=.ovl-repair-1-0.tmp\nsize=3", junk, own,
         false, false},
        {"another chunk",
         "ostrandvale kept chunk 1\nchunk=other\ncopy=.ovl-repair-1-0.tmp\nsize=3\nsha256=" + std::string(64, 'a') +
             "\n",
         junk, own, false, false},
        {"a copy in another folder",
         "ostrandvale kept chunk 1\nchunk=" + kChunk +
             "\ncopy=../.ovl-repair-1-0.tmp\nsize=3\nsha256=" + std::string(64, 'a') + "\n",
         junk, own, false, false},
        {"not ours", "something else\n", junk, own, false, false},
        {"the program's own", recordOf(junk), junk, own, false, true},
        {"a copy larger than the chunk's recorded size", recordOf(longer), longer, own, false, false},
        {"a copy with a second name", recordOf(junk), junk,
         [&](const auto& f) { std::filesystem::create_hard_link(f / copy, f / "elsewhere"); }, false, false},
        {"a record with a second name", recordOf(junk), junk,
         [&](const auto& f) { std::filesystem::create_hard_link(f / record, f / "elsewhere"); }, false, false},
        {"a copy that is a link", recordOf(junk), junk,
         [&](const auto& f) {
             std::filesystem::rename(f / copy, f / "elsewhere");
             std::filesystem::create_symlink("elsewhere", f / copy);
         },
         false, false},
        {"a record and copy of another account", recordOf(junk), junk,
         [&](const auto& f) {
             give(f / copy);
             give(f / record);
         },
         true, false},
        {"a copy of another account", recordOf(junk), junk, [&](const auto& f) { give(f / copy); }, true, false},
        {"a record of another account", recordOf(junk), junk, [&](const auto& f) { give(f / record); }, true, false},
        {"the chunk owner's", recordOf(junk), junk,
         [&](const auto& f) {
             give(f / kChunk);
             give(f / copy);
             give(f / record);
         },
         true, true},
    };
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << c.name << ": skipped: giving files to another account needs root\n";
            continue;
        }
        const auto folder = dir.path() / std::to_string(++n);
        std::filesystem::create_directories(folder);
        // A sticky folder that every account may add files to, as /tmp is.
        std::filesystem::permissions(folder, std::filesystem::perms(01777));
        writeBytes(folder / kChunk, {1, 2, 3});
        writeBytes(folder / copy, c.copy);
        writeBytes(folder / record, std::vector<std::uint8_t>(c.record.begin(), c.record.end()));
        c.forge(folder);
        settleKeptChunks(folder, {{kChunk, 3}}, [](const std::string&) { return false; });
        const std::vector<std::uint8_t> chunk = c.putBack ? junk : std::vector<std::uint8_t>{1, 2, 3};
        const std::set<std::string> left = c.putBack ? std::set<std::string>{} : std::set<std::string>{copy};
        EXPECT_EQ(readFileBytes(folder / kChunk), chunk);
        EXPECT_EQ(temporaries(folder), left);
    }
}

// Where no chunk stands (the engine had moved it aside when the run was killed), the folder's
// owner is the one who could have put it there: a record and copy of that account count, those of
// another that may only add files to the folder do not.
TEST(KeptChunk, WithoutAChunkTheFolderOwnersRecordCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
    constexpr unsigned kOther = 65534;
    const std::vector<std::uint8_t> kept{4, 5, 6};
    const std::string text = recordOf(kept);
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (const bool folderOwned : {true, false}) {
        SCOPED_TRACE(folderOwned ? "the folder owner's" : "another account's");
        const auto folder = dir.path() / (folderOwned ? "owned" : "other");
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(01777));
        if (folderOwned) {
            ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
        }
        writeBytes(folder / ".ovl-repair-1-0.tmp", kept);
        writeBytes(folder / ".ovl-repair-1-0.kept.tmp", std::vector<std::uint8_t>(text.begin(), text.end()));
        for (const char* name : {".ovl-repair-1-0.tmp", ".ovl-repair-1-0.kept.tmp"}) {
            ASSERT_EQ(::chown((folder / name).c_str(), kOther, kOther), 0);
        }
        settleKeptChunks(folder, {{kChunk, 3}}, [](const std::string&) { return false; });
        EXPECT_EQ(std::filesystem::exists(folder / kChunk), folderOwned);
        if (folderOwned) {
            EXPECT_EQ(readFileBytes(folder / kChunk), kept);
        }
        EXPECT_FALSE(std::filesystem::exists(folder / ".ovl-repair-1-0.kept.tmp"));
    }
}

// The copy kept before an engine runs holds nothing past the size the manifest records for the
// chunk: an owner's sparse "chunk" of gigabytes costs root no disk and no time.
TEST(KeptChunk, TheCopyHoldsNothingPastTheRecordedSize) {
    test::TempDir dir;
    const auto folder = dir.path();
    const std::vector<std::uint8_t> recorded = test::randomContent(753, 5);
    writeBytes(folder / kChunk, recorded);
    std::filesystem::resize_file(folder / kChunk, std::uint64_t{64} << 20);
    { const KeptChunk kept(folder / kChunk, recorded.size(), {}); }
    std::filesystem::path copy;
    for (const auto& name : temporaries(folder)) {
        if (!name.ends_with(".kept.tmp")) copy = folder / name;
    }
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(readFileBytes(copy), recorded);
    const std::string record = test::readFileText(folder / keptRecordName(copy.filename().string()));
    EXPECT_NE(record.find("\nsize=753\n"), std::string::npos) << record;
    // The next pass takes it for the one it is: it goes back, cut at the recorded size.
    settleKeptChunks(folder, {{kChunk, recorded.size()}}, [](const std::string&) { return false; });
    EXPECT_EQ(readFileBytes(folder / kChunk), recorded);
}

}  // namespace
}  // namespace ovl::integrity
