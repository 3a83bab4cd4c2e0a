// Sets made here against Debian's par2 (par2cmdline): it must accept them as complete, repair
// from them, and its own recovery slices must equal ours byte for byte. Skipped when par2 is
// not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/child_process.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_create.h"
#include "integrity/par2/par2_stripe_plan.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2/par2_workers.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity::par2 {
namespace {

using test::randomContent;
using test::readFileBytes;
using test::writeBytes;

// Returns the first regular file named par2 along PATH, or an empty path when there is none. An
// unset PATH falls back to the two usual folders. The error_code form makes an unreadable or
// missing folder count as no match instead of throwing.
std::filesystem::path findPar2() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / "par2";
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return {};
}

// Looks up the external program before each test and skips the test when it is absent, so the
// bodies can rely on par2_ being set.
class Par2Interop : public ::testing::Test {
protected:
    void SetUp() override {
        par2_ = findPar2();
        if (par2_.empty()) GTEST_SKIP() << "skipped: Debian's par2 (package par2) is not installed";
    }

    // par2 runs on one thread ("-t1"): its worker threads spin while they wait, which costs
    // seconds on a busy machine and tests nothing of ours.
    core::ProcessResult runPar2(const std::filesystem::path& folder, std::vector<std::string> arguments) {
        // The option goes after the first argument because that one is the par2 command, such as
        // "verify". The list must therefore hold at least the command.
        arguments.insert(arguments.begin() + 1, "-t1");
        core::ProcessOptions options;
        // Running inside the set's folder lets the tests pass bare file names. Both output streams
        // are merged so that a failed check shows par2's error text as well.
        options.workingDirectory = folder;
        options.captureOutput = true;
        options.mergeStderr = true;
        return core::runChildProcess(par2_, arguments, options);
    }

    std::filesystem::path par2_;
};

TEST_F(Par2Interop, VerifiesEverySetAsComplete) {
    unsigned seed = 10;
    // The sizes straddle the 4096-byte slice: one byte below, exact, and one above, which adds a
    // second, nearly empty slice. 1048579 is 256 slices and 3 bytes. 64 MiB is large enough to
    // leave the minimum: it gets slices of 33556 bytes, 2000 of them.
    for (std::size_t size : {1u, 4095u, 4096u, 4097u, 1048579u, 67108864u}) {
        test::TempDir dir;
        const auto input = dir.path() / "image.img.zst.part0001";
        writeBytes(input, randomContent(size, ++seed));
        for (int percent : {1, 10, 100}) {
            const auto folder = dir.path() / ("p" + std::to_string(percent));
            Par2::create(folder, {input}, percent, {});
            // par2 looks for the protected file by name next to the index, so the input is copied
            // in beside the set. Each percentage has its own folder, which keeps volumes of
            // different sets apart.
            std::filesystem::copy_file(input, folder / input.filename());
            const auto result = runPar2(folder, {"verify", "image.img.zst.part0001.par2"});
            EXPECT_EQ(result.exitCode, 0) << size << " bytes at " << percent << "%:\n" << result.output;
            EXPECT_NE(result.output.find("All files are correct"), std::string::npos) << size << " at " << percent;
        }
    }
}

TEST_F(Par2Interop, VerifiesSetsMadeInStripesAndPassesAsComplete) {
    test::TempDir dir;
    const auto input = dir.path() / "image.img.zst.part0001";
    writeBytes(input, randomContent(3000001, 31));
    const Gf16Backend& backend = selectGf16Backend();
    // The same request of 4 threads goes into createPar2Set below. The memory figures depend on
    // the thread count, so the two must agree for the budgets to lead to the intended layouts.
    const unsigned threads = par2ThreadCount(4);
    // 46 slices of 65536 bytes at 100 %: stripes of a third of a slice, then narrow stripes
    // with a third of the recovery slices per pass.
    const struct {
        const char* name;
        // Each budget is worked out backwards from the layout wanted. 21846 is 65536 / 3 rounded
        // up, with all 46 recovery slices held at once. The second asks for the narrowest stripe
        // and 15 recovery slices at a time, which takes passes of 15, 15, 15 and 1.
        std::uint64_t budget;
    } budgets[] = {{"stripes", par2StripeMemory(backend.roundUp(21846), 2, 46, 46, threads)},
                   {"passes", par2StripeMemory(backend.roundUp(kPar2MinStripeBytes), 2, 46, 15, threads)}};
    for (const auto& b : budgets) {
        const auto folder = dir.path() / b.name;
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(input, folder / input.filename());
        createPar2Set(folder / input.filename(), folder / "image.img.zst.part0001.par2", {65536, 100, 0, 4, b.budget},
                      {});
        const auto result = runPar2(folder, {"verify", "image.img.zst.part0001.par2"});
        EXPECT_EQ(result.exitCode, 0) << b.name << ":\n" << result.output;
        EXPECT_NE(result.output.find("All files are correct"), std::string::npos) << b.name;
    }
}

TEST_F(Par2Interop, RepairsAsManyDamagedSlicesAsTheSetHasRecoverySlices) {
    test::TempDir dir;
    const auto input = dir.path() / "chunk.bin";
    const auto original = randomContent(1048579, 77);
    writeBytes(input, original);
    Par2::create(dir.path(), {input}, 10, {});  // 257 slices of 4096 bytes, 26 recovery slices
    auto damaged = original;
    // Slices 0, 10, up to 250 each get one changed byte, which makes 26. This is exactly the
    // number of recovery slices, so the repair needs every one of them to be right. XOR with a
    // nonzero value always changes the byte.
    for (std::size_t slice = 0; slice < 257; slice += 10) damaged[slice * 4096 + 7] ^= 0x5A;  // 26 slices
    writeBytes(input, damaged);
    const auto result = runPar2(dir.path(), {"repair", "chunk.bin.par2"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFileBytes(input), original);
}

TEST_F(Par2Interop, RecoverySlicesEqualThoseOfPar2CreateByExponent) {
    // Beyond whole and odd slice sizes, the rows cover a last slice of 156 bytes (5000000 in
    // slices of 33556) and a one-byte file with more recovery slices than input slices.
    const struct {
        std::size_t size;
        std::uint64_t slice;
        std::uint32_t count;
    } cases[] = {{1048579, 4096, 40}, {100003, 4100, 25}, {5000000, 33556, 64}, {1, 4, 3}};
    unsigned seed = 500;
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto ours = dir.path() / "ours";
        const auto theirs = dir.path() / "theirs";
        std::filesystem::create_directories(ours);
        std::filesystem::create_directories(theirs);
        const auto content = randomContent(c.size, ++seed);
        writeBytes(ours / "chunk.bin", content);
        writeBytes(theirs / "chunk.bin", content);
        // Percent is 0 and the count is explicit, so both programs are asked for the same number
        // of recovery slices without relying on how either rounds a percentage.
        createPar2Set(ours / "chunk.bin", ours / "chunk.bin.par2", {c.slice, 0, c.count, 0}, {});
        // The slice size and count match ours, and "-f0" starts the exponents at 0, as our sets
        // do. Other exponents would give different data for the same input.
        const auto made = runPar2(theirs, {"create", "-q", "-s" + std::to_string(c.slice),
                                           "-c" + std::to_string(c.count), "-f0", "chunk.bin.par2", "chunk.bin"});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const auto mine = test::recoverySlicesIn(ours);
        const auto reference = test::recoverySlicesIn(theirs);
        ASSERT_EQ(mine.size(), c.count);
        ASSERT_EQ(reference.size(), c.count);
        for (const auto& [exponent, data] : reference) {
            // With equal counts on both sides, finding each reference exponent in ours proves the
            // two exponent sets are the same. It also guards the at() below, which throws on a
            // missing key.
            ASSERT_TRUE(mine.count(exponent)) << exponent;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole slices; the
            // exponent and file size are enough to find it.
            EXPECT_TRUE(mine.at(exponent) == data) << "exponent " << exponent << " of a " << c.size << "-byte file";
        }
    }
}

}  // namespace
}  // namespace ovl::integrity::par2
