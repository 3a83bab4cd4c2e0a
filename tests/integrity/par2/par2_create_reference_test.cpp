// Sets made today must stay byte for byte what earlier versions made, whatever the memory
// budget: the expected hashes below were taken from sets made by the engine that held whole
// files in memory, before it worked in stripes. Each hash covers every file of a set, names and
// bytes, in name order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/digest.h"
#include "core/text.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2_create.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_stripe_plan.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2/par2_workers.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity::par2 {
namespace {

std::string setHash(const std::filesystem::path& folder) {
    core::Sha256 hash;
    for (const auto& name : test::fileNames(folder)) {
        const auto bytes = test::readFileBytes(folder / name);
        hash.update(name.data(), name.size());
        hash.update(bytes.data(), bytes.size());
    }
    return hash.finishHex();
}

struct ReferenceCase {
    std::size_t size;
    std::uint64_t sliceSize;
    int percent;
    std::uint32_t count;
    unsigned threads;
    const char* hash;
};

// Short last slices, slices narrower than any field granule, one slice, one recovery slice,
// many volumes, and slices of a megabyte.
const ReferenceCase kCases[] = {
    {1, 4096, 100, 0, 1, "aa3ada70765bba79e50e1145c326f90c67c1056680cb069e3959467ad7ab6726"},
    {9007, 1000, 50, 0, 2, "1836ba9c004fecbd11c7518bce673a4c93c500c4d8129a450e87652f66a1a8b7"},
    {4001, 4, 0, 7, 3, "5dbaca7d1054575f07b8d510a85da61af5899791e2e7ec09d830ff6af3ce569e"},
    {100003, 4100, 0, 25, 1, "c524520c29b9f001952f8d0635ce2154c1585bf0d80c5964582b28d53c641b4b"},
    {1048579, 4096, 10, 0, 3, "5e59323ccc117cea2e4776d6ba1fffc1df32b3f1271ab7b5306b37c70778277a"},
    {1048579, 4096, 100, 0, 8, "97930e0493c12ff4f5191b3e15023aa75eb4695083202c314210f7d6d70e8467"},
    {3000001, 4096, 100, 0, 4, "1ba8181ab6db6cccf0c8d085bcdf79d5ec4ce91df4d8594ba14200d5e9ad6eed"},
    {5000000, 33556, 0, 64, 0, "4a5a1ef2acb668120088cf4fc7d0ba1c1f6a9bac63cabe5b6ec51a4115261110"},
    {8400000, 65540, 5, 0, 2, "3d3ace3490926d90bdbdf456752f49efd2fe5803dc36122fcf2cb4e7a0151ce0"},
    {4194310, 1048576, 100, 0, 8, "1793c0dcd5b58a66e2fc3c8ecc486d6933e843828321731abee9a661866880aa"},
};

// Budgets for a case: unlimited (whole slices at once), one that leaves room for about a third of
// each slice (stripes, where slices are wide enough), and one that holds a narrow stripe of the input and a third of
// the recovery slices (passes).
struct BudgetCase {
    const char* name;
    std::uint64_t budget;
};

std::vector<BudgetCase> budgetsFor(const ReferenceCase& c, std::uint32_t inputSlices, std::uint32_t recovery) {
    const Gf16Backend& backend = selectGf16Backend();
    const unsigned threads = par2ThreadCount(c.threads);
    const std::uint64_t narrow = std::min(backend.roundUp(c.sliceSize), backend.roundUp(kPar2MinStripeBytes));
    const std::uint64_t third = std::max(narrow, backend.roundUp((c.sliceSize + 2) / 3));
    return {{"unlimited", UINT64_MAX},
            {"stripes", par2StripeMemory(third, 2, inputSlices, recovery, threads)},
            {"passes", par2StripeMemory(narrow, 2, inputSlices, std::max<std::uint32_t>(1, recovery / 3), threads)}};
}

TEST(Par2CreateReference, SetsAreByteIdenticalToEarlierVersionsWhateverTheBudget) {
    unsigned seed = 900;
    bool sawStripes = false;
    bool sawPasses = false;
    for (const ReferenceCase& c : kCases) {
        test::TempDir dir;
        const auto input = dir.path() / "image.img.zst.part0001";
        test::writeBytes(input, test::randomContent(c.size, ++seed));
        const auto inputSlices = static_cast<std::uint32_t>(par2SliceCount(c.size, c.sliceSize));
        const std::uint32_t recovery =
            c.count != 0 ? c.count : std::max<std::uint32_t>(1, (inputSlices * c.percent + 99) / 100);
        for (const BudgetCase& b : budgetsFor(c, inputSlices, recovery)) {
            const auto plan = planPar2Stripes(c.sliceSize, inputSlices, recovery, selectGf16Backend().granule,
                                              par2ThreadCount(c.threads), b.budget);
            ASSERT_TRUE(plan.has_value()) << b.name;
            sawStripes = sawStripes || plan->stripes > 1;
            sawPasses = sawPasses || plan->passes > 1;
            const auto folder = dir.path() / b.name;
            std::filesystem::create_directories(folder);
            createPar2Set(input, folder / "image.img.zst.part0001.par2",
                          {c.sliceSize, c.percent, c.count, c.threads, b.budget}, {});
            EXPECT_EQ(setHash(folder), c.hash)
                << c.size << " bytes, slices of " << c.sliceSize << ", " << recovery << " recovery slices, "
                << c.threads << " threads, budget " << b.name << ": " << plan->stripes << " stripes of "
                << plan->stripeBytes << " in " << plan->passes << " passes";
        }
    }
    EXPECT_TRUE(sawStripes);
    EXPECT_TRUE(sawPasses);
}

TEST(Par2CreateReference, ABudgetThatNoStripeFitsIsRefusedBeforeAnythingIsWritten) {
    test::TempDir dir;
    const auto input = dir.path() / "chunk.bin";
    test::writeBytes(input, test::randomContent(100000, 3));
    const auto folder = dir.path() / "set";
    std::filesystem::create_directories(folder);
    const std::uint64_t needed = par2MinimumStripeMemory(4096, 25, selectGf16Backend().granule, par2ThreadCount(2));
    try {
        createPar2Set(input, folder / "chunk.bin.par2", {4096, 100, 0, 2, needed - 1}, {});
        ADD_FAILURE() << "no error";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PAR2 creation for " + input.string() + " needs at least " + core::formatByteSize(needed) +
                      " of working memory, more than its budget of " + core::formatByteSize(needed - 1));
    }
    EXPECT_TRUE(test::fileNames(folder).empty());
    // The least it needs is enough: one recovery slice per pass.
    createPar2Set(input, folder / "chunk.bin.par2", {4096, 100, 0, 2, needed}, {});
    EXPECT_EQ(test::fileNames(folder).size(), 6u);  // the index and 25 recovery slices in 5 volumes
}

}  // namespace
}  // namespace ovl::integrity::par2
