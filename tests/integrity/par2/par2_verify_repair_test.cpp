// Verification and repair against Debian's par2 (par2cmdline): on sets made here and on sets
// made by `par2 create`, our verdicts match its exit status (0 intact, 1 repairable, 2 not) and
// our repairs restore the exact bytes. Skipped when par2 is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/child_process.h"
#include "integrity/external_recovery_engine.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/par2_driver.h"
#include "integrity/recovery_engine.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity::par2 {
namespace {

using test::randomContent;
using test::readFileBytes;
using test::writeBytes;

// Must stay equal to the -s4096 that makeSet passes to par2, since damageSlices and the expected
// verdicts count slices of this size.
constexpr std::size_t kSlice = 4096;
constexpr std::size_t kSlices = 100;
// 409600 - 1000 = 408600 bytes: 99 full slices and a last one of 3096 bytes.
constexpr std::size_t kSize = kSlice * kSlices - 1000;  // short last slice
const char* const kChunk = "image.img.zst.part0001";

// Takes the first regular file named par2 in PATH order, without checking that it can be executed.
// An empty path means not found.
std::filesystem::path findPar2() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / "par2";
        // With an error_code a missing or unreadable folder answers false instead of throwing, so
        // the search goes on to the next one.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return {};
}

enum class Maker { Ours, Par2Create };

class Par2VerifyRepair : public ::testing::Test {
public:
    void SetUp() override {
        par2_ = findPar2();
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so no test runs
        // with an empty par2_ or original_.
        if (par2_.empty()) GTEST_SKIP() << "skipped: Debian's par2 (package par2) is not installed";
        original_ = randomContent(kSize, 4242);
    }
    // The engine choice outlasts the test that made it; without this reset a test that ends early
    // could hand par2 to the next one.
    void TearDown() override { resolveRecoveryEngine(""); }

    int runPar2(const std::filesystem::path& folder, std::vector<std::string> arguments) {
        // The option goes right behind the command word, so arguments must hold at least that:
        // {"verify", set} becomes verify -t1 set.
        arguments.insert(arguments.begin() + 1, "-t1");
        core::ProcessOptions options;
        options.workingDirectory = folder;
        options.captureOutput = true;
        options.mergeStderr = true;
        return core::runChildProcess(par2_, arguments, options).exitCode;
    }

    // The chunk and a set of `recovery` recovery slices of 4096 bytes in a fresh folder.
    std::filesystem::path makeSet(const std::filesystem::path& folder, Maker maker, unsigned percent) {
        std::filesystem::create_directories(folder);
        writeBytes(folder / kChunk, original_);
        const auto set = folder / (std::string(kChunk) + ".par2");
        if (maker == Maker::Ours) {
            Par2::create(folder, {folder / kChunk}, static_cast<int>(percent), {});
        } else {
            // With 100 slices the percentage is also the slice count: 10 * 100 / 100 gives -c10.
            // The bare file names work because runPar2 starts par2 inside the folder.
            const int code = runPar2(folder, {"create", "-q", "-s4096", "-c" + std::to_string(percent * kSlices / 100),
                                              set.filename().string(), kChunk});
            EXPECT_EQ(code, 0);
        }
        return set;
    }

    // 7 and 100 share no factor, so counts up to 100 hit that many different slices: 0, 7, 14 and
    // so on, with i = 15 wrapping to slice 5. Beyond 100 the XOR would undo earlier damage. Offset
    // 11 also lies inside the short last slice.
    static void damageSlices(const std::filesystem::path& chunk, std::size_t count) {
        auto bytes = readFileBytes(chunk);
        for (std::size_t i = 0; i < count; ++i) bytes[(i * 7 % kSlices) * kSlice + 11] ^= 0xA5;
        writeBytes(chunk, bytes);
    }

    // One recovery slice packet of the largest volume is broken.
    static void damageVolume(const std::filesystem::path& folder) {
        std::filesystem::path largest;
        std::uintmax_t size = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().find(".vol") == std::string::npos) continue;
            // Starting from zero with a strict comparison passes over empty files, so the folder
            // needs a volume with data for the flip below to have a byte to hit.
            if (entry.file_size() > size) size = entry.file_size(), largest = entry.path();
        }
        auto bytes = readFileBytes(largest);
        bytes[bytes.size() / 2] ^= 0xFF;  // inside recovery data, clear of packet copies
        writeBytes(largest, bytes);
    }

    std::filesystem::path par2_;
    std::vector<std::uint8_t> original_;
};

// Puts our result on the scale of par2's exit status. allIntact is asked first, so an intact set
// is 0 whatever repairPossible holds.
int ourVerdict(const Par2VerifyResult& result) { return result.allIntact ? 0 : result.repairPossible ? 1 : 2; }

TEST_F(Par2VerifyRepair, VerdictsAgreeWithPar2Verify) {
    struct Case {
        const char* name;
        std::function<void(Par2VerifyRepair&, const std::filesystem::path& folder)> damage;
        int expected;
    };
    const auto chunkOf = [](const std::filesystem::path& folder) { return folder / kChunk; };
    const std::vector<Case> cases = {
        {"intact", [](Par2VerifyRepair&, const std::filesystem::path&) {}, 0},
        {"3 damaged slices",
         [&](Par2VerifyRepair& t, const std::filesystem::path& f) { t.damageSlices(chunkOf(f), 3); }, 1},
        {"10 damaged slices",
         [&](Par2VerifyRepair& t, const std::filesystem::path& f) { t.damageSlices(chunkOf(f), 10); }, 1},
        {"11 damaged slices",
         [&](Par2VerifyRepair& t, const std::filesystem::path& f) { t.damageSlices(chunkOf(f), 11); }, 2},
        {"truncated",
         [&](Par2VerifyRepair&, const std::filesystem::path& f) {
             // 403600 bytes remain: slice 98 is cut and slice 99 gone, two losses against ten
             // recovery slices.
             std::filesystem::resize_file(chunkOf(f), kSize - 5000);
         },
         1},
        {"truncated far",
         [&](Par2VerifyRepair&, const std::filesystem::path& f) {
             // 204300 bytes hold 49 whole slices, which leaves 51 to recover with only ten
             // recovery slices.
             std::filesystem::resize_file(chunkOf(f), kSize / 2);
         },
         2},
        {"missing", [&](Par2VerifyRepair&, const std::filesystem::path& f) { std::filesystem::remove(chunkOf(f)); }, 2},
        {"appended",
         [&](Par2VerifyRepair&, const std::filesystem::path& f) {
             auto bytes = readFileBytes(chunkOf(f));
             // The last slice grows from 3096 to 3219 bytes, still below 4096, so this one slice
             // is all that changes.
             bytes.resize(bytes.size() + 123, 0x33);
             writeBytes(chunkOf(f), bytes);
         },
         1},
        {"damaged volume", [](Par2VerifyRepair&, const std::filesystem::path& f) { damageVolume(f); }, 0},
        {"damaged volume and 10 damaged slices",
         [&](Par2VerifyRepair& t, const std::filesystem::path& f) {
             // With one recovery slice broken at most nine are left for ten damaged slices. Either
             // damage alone would still give 0 or 1.
             damageVolume(f);
             t.damageSlices(chunkOf(f), 10);
         },
         2},
    };
    test::TempDir dir;
    int folderNumber = 0;
    for (Maker maker : {Maker::Ours, Maker::Par2Create}) {
        for (const auto& c : cases) {
            const std::string label =
                std::string(c.name) + (maker == Maker::Ours ? " (our set)" : " (par2 create set)");
            // The counter runs on across both makers, so no case sees files that another one
            // damaged.
            const auto folder = dir.path() / std::to_string(++folderNumber);
            const auto set = makeSet(folder, maker, 10);
            // Damage has to come after makeSet, or the set would describe the damaged bytes as the
            // right ones.
            c.damage(*this, folder);
            const auto result = verifyPar2Set(set, folder, {});
            EXPECT_EQ(ourVerdict(result), c.expected) << label << ": " << result.message;
            EXPECT_EQ(runPar2(folder, {"verify", set.filename().string()}), c.expected) << label;
            // The driver answers only yes or no, so repairable and unrepairable damage are both
            // false here.
            EXPECT_EQ(runPar2Verify(set, folder), c.expected == 0) << label;
        }
    }
}

TEST_F(Par2VerifyRepair, ExternalEngineGivesTheBuiltInVerdicts) {
    test::TempDir dir;
    int folderNumber = 0;
    // One count for each verdict with ten recovery slices: intact, repairable and beyond repair.
    for (std::size_t damaged : {0u, 4u, 11u}) {
        const auto folder = dir.path() / std::to_string(++folderNumber);
        const auto set = makeSet(folder, Maker::Ours, 10);
        damageSlices(folder / kChunk, damaged);
        resolveRecoveryEngine("");
        const bool builtIn = runPar2Verify(set, folder);
        resolveRecoveryEngine(par2_.string());
        EXPECT_EQ(runPar2Verify(set, folder), builtIn) << damaged;
        // The check above only compares the two engines; this one pins the answer itself, so both
        // being wrong in the same way would show.
        EXPECT_EQ(runExternalRecoveryEngine("verify", set, folder, 0), damaged == 0) << damaged;
    }
    // The external repair restores the chunk the built-in verify then accepts.
    const auto folder = dir.path() / "repair";
    const auto set = makeSet(folder, Maker::Ours, 10);
    damageSlices(folder / kChunk, 5);
    resolveRecoveryEngine(par2_.string());
    EXPECT_TRUE(runPar2Repair(set, folder, kSize));
    // Without switching back, par2 would be judging its own repair.
    resolveRecoveryEngine("");
    EXPECT_TRUE(runPar2Verify(set, folder));
    EXPECT_EQ(readFileBytes(folder / kChunk), original_);
}

TEST_F(Par2VerifyRepair, RepairRestoresTheExactBytes) {
    test::TempDir dir;
    int folderNumber = 0;
    for (Maker maker : {Maker::Ours, Maker::Par2Create}) {
        // Ten damaged slices use up every recovery slice, the most this set can repair.
        for (std::size_t damaged : {1u, 4u, 10u}) {
            const auto folder = dir.path() / std::to_string(++folderNumber);
            const auto set = makeSet(folder, maker, 10);
            damageSlices(folder / kChunk, damaged);
            std::vector<double> progress;
            const auto result = repairPar2Set(set, folder, [&](double p) { progress.push_back(p); });
            EXPECT_TRUE(result.success) << result.message;
            EXPECT_EQ(result.message, "recovered " + std::to_string(damaged) + " slice(s)");
            EXPECT_EQ(result.filesWritten, std::vector<std::string>{kChunk});
            EXPECT_EQ(readFileBytes(folder / kChunk), original_) << damaged;
            // An assertion that ends the test, because back() on an empty vector is undefined.
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), 1.0);
            // par2 itself must accept the repaired folder, including for sets that we made.
            EXPECT_EQ(runPar2(folder, {"verify", set.filename().string()}), 0);
        }
    }
}

TEST_F(Par2VerifyRepair, RepairOfMissingTruncatedAndAppendedChunks) {
    test::TempDir dir;
    for (Maker maker : {Maker::Ours, Maker::Par2Create}) {
        const auto folder = dir.path() / (maker == Maker::Ours ? "ours" : "theirs");
        // A missing chunk needs all 100 slices rebuilt, so this set carries 100 recovery slices.
        // The three damages below share it, each starting from the chunk the previous repair
        // restored.
        const auto set = makeSet(folder, maker, 100);
        std::filesystem::remove(folder / kChunk);
        auto result = repairPar2Set(set, folder, {});
        EXPECT_TRUE(result.success) << result.message;
        EXPECT_EQ(readFileBytes(folder / kChunk), original_);

        // 136200 bytes keep 33 whole slices, so 67 must be recovered.
        std::filesystem::resize_file(folder / kChunk, kSize / 3);
        result = repairPar2Set(set, folder, {});
        EXPECT_TRUE(result.success) << result.message;
        EXPECT_EQ(readFileBytes(folder / kChunk), original_);

        // A byte appended to the short last slice changes that slice: it is rebuilt and the
        // file cut back to its described length.
        auto longer = original_;
        longer.push_back(7);
        writeBytes(folder / kChunk, longer);
        result = repairPar2Set(set, folder, {});
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.message, "recovered 1 slice(s)");
        EXPECT_EQ(readFileBytes(folder / kChunk), original_);
    }
}

TEST_F(Par2VerifyRepair, UnrepairableDamageWritesNothing) {
    test::TempDir dir;
    for (Maker maker : {Maker::Ours, Maker::Par2Create}) {
        const auto folder = dir.path() / (maker == Maker::Ours ? "ours" : "theirs");
        const auto set = makeSet(folder, maker, 10);
        damageSlices(folder / kChunk, 11);
        // Contents and names are both taken before the repair: the first shows a chunk partly
        // rewritten, the second a file left behind or removed.
        const auto before = readFileBytes(folder / kChunk);
        const auto names = test::fileNames(folder);
        const auto result = repairPar2Set(set, folder, {});
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message,
                  "repair not possible: 11 slice(s) need recovery but only 10 recovery slice(s) are available");
        EXPECT_EQ(readFileBytes(folder / kChunk), before);
        EXPECT_EQ(test::fileNames(folder), names);
        // The driver's repair must refuse the same damage, and the chunk is compared again since
        // this is a second attempt.
        EXPECT_FALSE(runPar2Repair(set, folder, kSize));
        EXPECT_EQ(readFileBytes(folder / kChunk), before);
    }
}

}  // namespace
}  // namespace ovl::integrity::par2
