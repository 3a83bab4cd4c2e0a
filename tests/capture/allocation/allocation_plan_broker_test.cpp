/*
 * Plays both sides of the talk between the allocation broker and its worker process. The worker
 * prints lines: R asks for bytes of the source, A names an allocated range, N carries a note and D
 * closes with the total; the broker answers reads through numbered files and hands out the plan in
 * finish. Later tests save a plan as text and load it again, run shell scripts and the real
 * program as workers, and clean up the folders that brokers leave behind. A plan counts only when
 * its D line is whole, its total matches its ranges and the worker exited with zero.
 */
#include "capture/allocation/allocation_plan_broker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "capture/allocation/saved_allocation_plan.h"
#include "core/byte_order.h"
#include "fs/fat/fat_fixtures.h"
#include "image/allocated_ranges.h"
#include "sources/file_block_source.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/external_tools.h"
#include "test_support/memory_block_source.h"
#include "test_support/scoped_environment.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

constexpr std::uint64_t kBlock = 65536;

struct BrokerFixture {
    test::TempDir dir;
    // The size is 200704 bytes: three full blocks and a partial one that starts at 196608, for the
    // requests at the end of the source.
    test::MemoryBlockSource source{test::patternBytes(3 * kBlock + 4096)};
    fs::path base = dir.path() / "allocation-response.bin";
    // Declared last because it is built from source and base, which must exist first. The base
    // path is a prefix: answer 1 goes to the same name with ".1" added.
    AllocationBroker broker{source, base};

    // Hands over bytes as they might arrive from a pipe; a piece need not end where a line ends.
    void feed(const std::string& text) { broker.serveAllocationWorkerOutput(text.data(), text.size()); }
};

TEST(AllocationBroker, AnswersRequestsAndBuildsThePlanFromPiecesOfOutput) {
    BrokerFixture f;
    // Pieces split in the middle of lines, and a "\r\n" line end.
    f.feed("R 1 65");
    f.feed("536 65536\r\n");
    const std::string answer = test::readFileText(fs::path(f.base.string() + ".1"));
    // An answer starts with 24 bytes, three little-endian 64-bit numbers: the request's number,
    // the length of the data and a status that is 0 on success. The data follows, here the second
    // block of the source.
    ASSERT_EQ(answer.size(), 24 + kBlock);
    const auto* header = reinterpret_cast<const std::uint8_t*>(answer.data());
    EXPECT_EQ(core::loadLe64(header), 1u);
    EXPECT_EQ(core::loadLe64(header + 8), kBlock);
    EXPECT_EQ(core::loadLe64(header + 16), 0u);
    EXPECT_EQ(answer.substr(24), test::patternBytes(3 * kBlock + 4096).substr(kBlock, kBlock));

    // The last, partial block of the source; the earlier answer is gone once this one exists.
    f.feed("R 2 196608 4096\n");
    EXPECT_FALSE(fs::exists(f.base.string() + ".1"));
    EXPECT_EQ(test::readFileText(fs::path(f.base.string() + ".2")).size(), 24u + 4096);
    EXPECT_EQ(f.broker.currentResponsePath(), fs::path(f.base.string() + ".2"));

    // The first two ranges touch at 512 and become one of 1536 bytes; together with the 512 at
    // 4096 they give the 2048 of the D line. The note keeps its double blanks, so it is not split
    // into words.
    f.feed("A 0 512\nA 512 1024\nA 4096 512\nN Volume 2 (NTFS):  two  blanks\nD 2048\n");
    const image::AllocationPlan plan = f.broker.finish(0);
    EXPECT_EQ(plan.ranges, (std::vector<sources::BadRegion>{{0, 1536}, {4096, 512}}));
    EXPECT_EQ(plan.notes, std::vector<std::string>{"Volume 2 (NTFS):  two  blanks"});
    EXPECT_EQ(plan.total, 2048u);
    EXPECT_EQ(f.broker.requestCount(), 2u);
    EXPECT_EQ(f.broker.requestedBytes(), kBlock + 4096);
}

TEST(AllocationBroker, AFailedReadIsAnsweredWithAnErrorAndPlanningGoesOn) {
    BrokerFixture f;
    // The bad sector lies inside the requested block, not at its start. One failing sector spoils
    // the whole answer: only the header is written, with status 1 and no data.
    f.source.failingSectors.insert(kBlock + 512);
    f.feed("R 1 65536 65536\n");
    const std::string answer = test::readFileText(fs::path(f.base.string() + ".1"));
    ASSERT_EQ(answer.size(), 24u);
    EXPECT_EQ(core::loadLe64(reinterpret_cast<const std::uint8_t*>(answer.data()) + 16), 1u);
    f.feed("D 0\n");
    EXPECT_EQ(f.broker.finish(0).total, 0u);

    BrokerFixture gone;
    gone.source.goneSectors.insert(0);
    // A lost source must end the planning, unlike a bad sector. Only this error type is caught, so
    // any other one escapes and fails the test.
    try {
        gone.feed("R 1 0 512\n");
        ADD_FAILURE() << "a vanished source was answered";
    } catch (const DeviceDisconnectedError& e) {
        EXPECT_STREQ(e.what(), "source disappeared while planning allocation priority");
    }
}

// Request numbers start at 1, so a first request numbered 2 is refused. Offsets and lengths must
// be whole sectors of 512 bytes and stay inside the source: 196608 plus 8192 is 204800, past its
// end at 200704. 18446744073709551616 is one more than 64 bits can hold. Ranges may touch but not
// overlap, the D line must equal their sum, and nothing may follow it.
TEST(AllocationBroker, RefusesOutputThatBreaksTheProtocol) {
    const struct {
        const char* output;
        const char* message;
    } cases[] = {
        {"R 2 0 512\n", "allocation worker read exceeds bounds"},
        {"R 1 0 0\n", "allocation worker read exceeds bounds"},
        {"R 1 0 65537\n", "allocation worker read exceeds bounds"},
        {"R 1 0 1000\n", "allocation worker read exceeds bounds"},
        {"R 1 100 512\n", "allocation worker read exceeds bounds"},
        {"R 1 196608 8192\n", "allocation worker read exceeds bounds"},
        {"R 1 0 +512\n", "invalid allocation worker number"},
        {"R 1 0 18446744073709551616\n", "invalid allocation worker number"},
        {"R 1 0\n", "invalid allocation worker record"},
        {"A 0 0\n", "invalid priority range from worker"},
        {"A 100 512\n", "invalid priority range from worker"},
        {"A 196608 8192\n", "invalid priority range from worker"},
        {"A 0 1024\nA 512 512\n", "overlapping allocation ranges"},
        {"A 0 512\nD 1024\n", "invalid allocation worker record"},
        {"D 0\nN late\n", "invalid allocation worker output"},
        {"N\n", "invalid allocation worker record"},
        {"   \n", "empty allocation worker line"},
        {"X 1\n", "invalid allocation worker record"},
        {"RR 1 0 512\n", "invalid allocation worker record"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.output);
        // A new broker for each case, since request numbers, ranges and a finished plan carry over
        // from one line to the next.
        BrokerFixture f;
        EXPECT_EQ(errorOf([&] { f.feed(k.output); }), k.message);
    }

    BrokerFixture longLine;
    // Both texts are 513 bytes long without the line end. The one with a newline is refused as a
    // line; the other is refused while its end is still awaited, so output without newlines cannot
    // pile up in memory.
    EXPECT_EQ(errorOf([&] { longLine.feed("N " + std::string(511, 'x') + "\n"); }), "invalid allocation worker output");
    BrokerFixture unterminated;
    EXPECT_EQ(errorOf([&] { unterminated.feed(std::string(513, 'x')); }), "oversized allocation worker line");

    BrokerFixture notes;
    // 256 notes are accepted and the next one is refused.
    for (int i = 0; i < 256; ++i) notes.feed("N note\n");
    EXPECT_EQ(errorOf([&] { notes.feed("N one too many\n"); }), "too many allocation notes");
}

TEST(AllocationBroker, APlanIsCompleteOnlyAfterAZeroExitAndAWholeDLine) {
    const struct {
        const char* output;
        int exitCode;
        bool complete;
    } cases[] = {
        {"D 0\n", 0, true},
        {"D 0\n", 2, false},
        {"A 0 512\n", 0, false},
        {"D 0\nA", 0, false},
    };
    // In the last case the worker stopped in the middle of a line after D, and that rest alone
    // makes the plan incomplete, even with exit code 0.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.output);
        BrokerFixture f;
        f.feed(k.output);
        EXPECT_EQ(errorOf([&] { f.broker.finish(k.exitCode); }),
                  k.complete ? "" : "allocation worker did not return a complete plan");
    }
}

TEST(AllocationBroker, RequestsBeyondTheBudgetAreAnsweredWithAnErrorWithoutReading) {
    // Failing reads keep the answers small; the requested bytes still count.
    test::TempDir dir;
    // Each request reads offset 0, where the failing sector lies, so each answer is just a header.
    test::MemoryBlockSource source(std::string(kBlock, 'x'));
    source.failingSectors.insert(0);
    AllocationBroker broker(source, dir.path() / "allocation-response.bin");
    // The number of full blocks that fit the budget; the loop below sends one request more.
    const std::uint64_t withinBudget = kMaxAllocationRequestedBytes / kBlock;
    std::string lines;
    for (std::uint64_t seq = 1; seq <= withinBudget + 1; ++seq) lines += "R " + std::to_string(seq) + " 0 65536\n";
    broker.serveAllocationWorkerOutput(lines.data(), lines.size());
    // The extra request never reaches the source and adds nothing to the requested bytes. It still
    // gets an answer with status 1, so a worker waiting for its file can go on.
    EXPECT_EQ(source.readLog.size(), withinBudget);
    EXPECT_EQ(broker.requestedBytes(), kMaxAllocationRequestedBytes);
    const std::string last =
        test::readFileText(dir.path() / ("allocation-response.bin." + std::to_string(withinBudget + 1)));
    ASSERT_EQ(last.size(), 24u);
    EXPECT_EQ(core::loadLe64(reinterpret_cast<const std::uint8_t*>(last.data()) + 16), 1u);
}

TEST(SavedAllocationPlan, LoadsOnlyACompletePlanOfTheSameCapture) {
    // The header binds a plan to the capture's id, the size of the source and its sector size. A
    // saved plan is accepted only if its first line is exactly this text.
    const std::string header = savedAllocationPlanHeader("id-1", 1048576, 512);
    EXPECT_EQ(header, "ostrandvale-allocation-v1 id-1 1048576 512");
    image::AllocationPlan plan;
    plan.ranges = {{0, 1024}, {8192, 512}};
    // The empty note is written as "N " with nothing after the blank and has to survive the way
    // back.
    plan.notes = {"Volume 2 (unsupported filesystem): no reader", ""};
    plan.total = 1536;
    const std::string text = formatSavedAllocationPlan(plan, header);
    EXPECT_EQ(text, header + "\nA 0 1024\nA 8192 512\nN Volume 2 (unsupported filesystem): no reader\nN \nD 1536\n");
    EXPECT_EQ(parseSavedAllocationPlan(text, header, 1048576, 512), plan);
    // Without the last "\n" too.
    EXPECT_EQ(parseSavedAllocationPlan(text.substr(0, text.size() - 1), header, 1048576, 512), plan);

    const struct {
        std::string body;
        const char* message;
    } cases[] = {
        {"", "saved allocation plan does not match capture"},
        {"ostrandvale-allocation-v1 id-2 1048576 512\nD 0\n", "saved allocation plan does not match capture"},
        {header + "\nA 0 512\n", "incomplete saved allocation plan"},
        {header + "\nD 0\nA 0 512\n", "invalid saved allocation plan record"},
        {header + "\nN " + std::string(511, 'x') + "\nD 0\n", "invalid saved allocation plan record"},
        {header + "\nA 0 0\nD 0\n", "saved allocation range outside source"},
        {header + "\nA 1048064 1024\nD 1024\n", "saved allocation range outside source"},
        {header + "\nA 100 512\nD 512\n", "saved allocation range outside source"},
        {header + "\nA 0 512\nD 1024\n", "invalid saved allocation record"},
        {header + "\nD x\n", "invalid saved allocation record"},
        {header + "\nZ 1\nD 0\n", "invalid saved allocation record"},
    };
    // The range at 1048064 is aligned, but its 1024 bytes end at 1049088, past the source's
    // 1048576. In the case with two sums, A adds up to 512 while D claims 1024, the same rule that
    // the broker applies to its worker.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        EXPECT_EQ(errorOf([&] { parseSavedAllocationPlan(k.body, header, 1048576, 512); }), k.message);
    }
    // The text is whole, yet it is refused when the last argument, left out above, is false.
    EXPECT_EQ(errorOf([&] { parseSavedAllocationPlan(text, header, 1048576, 512, false); }),
              "incomplete saved allocation plan");
}

TEST(LoadAllocationPlan, ReusesAMatchingSavedPlanAndNeverOverwritesAForeignOne) {
    test::TempDir dir;
    test::MemoryBlockSource source(std::string(1 << 20, '\0'));
    const std::string header = savedAllocationPlanHeader("abc", 1 << 20, 512);
    const fs::path saved = dir.path() / "allocation-order.txt";
    // No worker is needed: the executable does not exist.
    const fs::path noProgram = dir.path() / "missing-program";
    test::writeText(saved, header + "\nA 512 512\nD 512\n");
    EXPECT_EQ(loadAllocationPlan(source, noProgram, dir.path(), "abc").ranges,
              (std::vector<sources::BadRegion>{{512, 512}}));

    test::writeText(saved, savedAllocationPlanHeader("other", 1 << 20, 512) + "\nD 0\n");
    EXPECT_EQ(errorOf([&] { loadAllocationPlan(source, noProgram, dir.path(), "abc"); }),
              "saved allocation plan does not match capture");
    // The foreign plan must still be there byte for byte after the refusal.
    EXPECT_EQ(test::readFileText(saved), savedAllocationPlanHeader("other", 1 << 20, 512) + "\nD 0\n");

    fs::remove(saved);
    // The link points to nothing. It must not pass for a missing file, which would lead to
    // planning anew and saving through the link.
    fs::create_symlink("elsewhere", saved);
    EXPECT_EQ(errorOf([&] { loadAllocationPlan(source, noProgram, dir.path(), "abc"); }),
              "invalid saved allocation plan");
    fs::remove(saved);
    // The first line is a matching header, and the filling brings the file to 16 MiB plus 2 bytes,
    // so it is refused for its size.
    test::writeText(saved, header + "\n" + std::string((16 << 20) + 1 - header.size(), 'N'));
    EXPECT_EQ(errorOf([&] { loadAllocationPlan(source, noProgram, dir.path(), "abc"); }),
              "invalid saved allocation plan");
}

// The worker drops to nobody when the tests run as root: it must be able to enter the archive
// folder and run the program there.
struct UnprivilegedWorker {
    test::TempDir dir;
    // As root, the worker's user and group are given through the variables sudo sets; 65534 is the
    // usual number of nobody. Otherwise they are unset, and PKEXEC_UID is cleared in both cases so
    // that a value from the caller's session has no say.
    test::ScopedEnvironment uid{"SUDO_UID", geteuid() == 0 ? std::optional<std::string>("65534") : std::nullopt};
    test::ScopedEnvironment gid{"SUDO_GID", geteuid() == 0 ? std::optional<std::string>("65534") : std::nullopt};
    test::ScopedEnvironment pkexec{"PKEXEC_UID", std::nullopt};
    // Mode 0755 lets other users enter and read the folder, while only the owner can write to it.
    UnprivilegedWorker() { fs::permissions(dir.path(), fs::perms(0755)); }
};

// A worker program that prints the given text and exits with the given code.
fs::path fakeWorker(const fs::path& dir, const std::string& output, int exitCode) {
    const fs::path script = dir / "fake-worker";
    // The output becomes the format text of printf inside single quotes, so callers write a
    // newline as a backslash and n, and must not use a single quote or a percent sign.
    test::writeText(script, "#!/bin/sh\nprintf '" + output + "'\nexit " + std::to_string(exitCode) + "\n");
    fs::permissions(script, fs::perms(0755));
    return script;
}

TEST(ReadAllocationPlanInWorker, FailsForAWorkerThatPrintsGarbageOrEndsEarlyAndKeepsItsBroker) {
    const struct {
        const char* output;
        int exitCode;
        const char* message;
    } cases[] = {
        {"hello\\n", 0, "invalid allocation worker record"},
        {"A 0 512\\n", 0, "allocation worker did not return a complete plan"},
        {"D 0\\n", 3, "allocation worker did not return a complete plan"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.output);
        UnprivilegedWorker rights;
        const test::TempDir& dir = rights.dir;
        test::MemoryBlockSource source(std::string(1 << 20, '\0'));
        const fs::path worker = fakeWorker(dir.path(), k.output, k.exitCode);
        EXPECT_EQ(errorOf([&] { loadAllocationPlan(source, worker, dir.path(), "abc"); }), k.message);
        // A failed run must not leave a saved plan, or the next start would take it up instead of
        // planning again.
        EXPECT_FALSE(fs::exists(dir.path() / "allocation-order.txt"));
    }

    UnprivilegedWorker rights;
    const test::TempDir& dir = rights.dir;
    test::MemoryBlockSource source(std::string(1 << 20, '\0'));
    const fs::path worker = fakeWorker(dir.path(), "A 0 1024\\nN Volume 1 (FAT16): broken chain\\nD 1024\\n", 0);
    // The folder already exists, and the broker accepts only one it can create itself.
    // loadAllocationPlan below works with the same folder because it keeps the broker's files in a
    // folder of their own inside it.
    EXPECT_EQ(errorOf([&] { readAllocationPlanInWorker(source, worker, dir.path()); }),
              "allocation broker requires a new isolated directory");
    const image::AllocationPlan plan = loadAllocationPlan(source, worker, dir.path(), "abc");
    EXPECT_EQ(plan.total, 1024u);
    EXPECT_EQ(
        test::readFileText(dir.path() / "allocation-order.txt"),
        savedAllocationPlanHeader("abc", 1 << 20, 512) + "\nA 0 1024\nN Volume 1 (FAT16): broken chain\nD 1024\n");
    // Looks for names that begin with the broker prefix: after a successful run the broker's own
    // folder must be gone.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename().string().rfind("allocation-broker-", 0), 0u) << entry.path();
    }

    // With sectors of 1024 bytes this size makes 1024 and a half sectors, so the request is
    // refused before the worker's folder matters.
    test::MemoryBlockSource odd(std::string((1 << 20) + 512, '\0'), 1024);
    EXPECT_EQ(errorOf([&] { readAllocationPlanInWorker(odd, worker, dir.path() / "new"); }),
              "allocation priority requires whole supported sectors");
}

TEST(ReadAllocationPlanInWorker, TheWorkerPlansTheSectorsFsstatShowsAsUsed) {
    std::string problem;
    const fs::path& folder = test::fatFixtureFolder(problem);
    // The helper reports through this text: a start of "skipped:" means the fixture cannot be made
    // here, any other text is a real failure, and an empty one means the folder is ready.
    if (problem.rfind("skipped:", 0) == 0) GTEST_SKIP() << problem;
    ASSERT_TRUE(problem.empty()) << problem;
    const fs::path imagePath = folder / "gpt-fat.img";
    sources::FileBlockSource source(imagePath, 512, fs::file_size(imagePath));
    const auto [volumeOffset, volumeLength] = test::fatFixtureVolume(folder, "gpt-fat");
    std::vector<sources::BadRegion> used;
    for (const std::string& line : test::readLines(folder / "gpt-fat.allocated")) {
        std::istringstream row(line);
        std::uint64_t first = 0, last = 0;
        row >> first >> last;
        // Rows hold the first and the last used sector, both included and counted from the start
        // of the volume. A row "3 5" is three sectors, so it gives 1536 bytes at 1536 past the
        // volume's offset.
        used.push_back({volumeOffset + first * 512, (last - first + 1) * 512});
    }
    std::uint64_t usedBytes = 0;
    for (const sources::BadRegion& r : used) usedBytes += r.length;

    UnprivilegedWorker worker;
    // Here the worker is the real program, so this run covers the reader, the line protocol and
    // the broker together.
    const image::AllocationPlan plan = loadAllocationPlan(source, OVL_CLI_PATH, worker.dir.path(), "fat-plan");
    // The rows are merged in the same way as the plan's ranges, so that neighbouring rows do not
    // count as a difference.
    EXPECT_EQ(plan.ranges, image::mergeAllocatedRanges(used));
    EXPECT_EQ(plan.total, usedBytes);
    // The other partitions hold no filesystem a reader knows.
    for (const std::string& note : plan.notes)
        EXPECT_NE(note.find("unsupported filesystem"), std::string::npos) << note;
    EXPECT_LT(volumeOffset + volumeLength, source.size() + 1);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(worker.dir.path()))
        left.push_back(entry.path().filename().string());
    // The saved plan is the only thing left, so the broker's folder was removed.
    EXPECT_EQ(left, std::vector<std::string>{"allocation-order.txt"});
}

TEST(RemoveAllocationBrokers, RemovesOnlyBrokerFoldersOfResponseFiles) {
    test::TempDir dir;
    const fs::path broker = dir.path() / "allocation-broker-1";
    fs::create_directory(broker);
    // The three kinds of name a broker folder may hold: the plain base name, one with a number,
    // and a partial file.
    for (const char* name : {"allocation-response.bin", "allocation-response.bin.7", "allocation-response.partial"}) {
        test::writeText(broker / name, "x");
    }
    test::writeText(dir.path() / "image.img.zst.part0001", "kept");
    removeAllocationBrokers(dir.path());
    EXPECT_FALSE(fs::exists(broker));
    EXPECT_TRUE(fs::exists(dir.path() / "image.img.zst.part0001"));

    const struct {
        const char* name;
        bool linked;
        const char* message;
    } cases[] = {
        {"allocation-response.bin.7a", false, "unexpected allocation broker file"},
        {"allocation-response.bin.", false, "unexpected allocation broker file"},
        {"notes.txt", false, "unexpected allocation broker file"},
        {"allocation-response.bin.3", true, "unexpected allocation broker file"},
    };
    // A suffix must be made of digits and not be empty, so ".7a" and a bare "." are refused. The
    // link has a valid name and is refused for being a link.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::TempDir archive;
        const fs::path folder = archive.path() / "allocation-broker-2";
        fs::create_directory(folder);
        test::writeText(folder / "allocation-response.bin.1", "x");
        if (k.linked) {
            fs::create_symlink(folder / "allocation-response.bin.1", folder / k.name);
        } else {
            test::writeText(folder / k.name, "x");
        }
        EXPECT_EQ(errorOf([&] { removeAllocationBrokers(archive.path()); }), k.message);
        // The unexpected entry must survive the refusal. fs::exists follows links, so in the
        // linked case this also shows that the answer file it points to was kept.
        EXPECT_TRUE(fs::exists(folder / k.name));
    }

    test::TempDir archive;
    test::writeText(archive.path() / "allocation-broker-file", "x");
    EXPECT_EQ(errorOf([&] { removeAllocationBrokers(archive.path()); }), "unexpected allocation broker artifact");
    // Removed first, so that the next error can come only from the link. The name begins like a
    // broker folder, but neither a plain file nor a link to a folder is accepted as one.
    fs::remove(archive.path() / "allocation-broker-file");
    fs::create_directory_symlink(archive.path(), archive.path() / "allocation-broker-link");
    EXPECT_EQ(errorOf([&] { removeAllocationBrokers(archive.path()); }), "unexpected allocation broker artifact");
}

}  // namespace
}  // namespace ovl::capture
