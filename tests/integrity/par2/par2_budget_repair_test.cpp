// Verification and repair under small memory budgets forced through the environment: set files
// read through narrow windows (recovery packets wider than the window among them), data files
// checked in small pieces, repairs rebuilt in stripes over several passes. Every budget must give
// the verdicts and the repaired bytes of the default budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "base/tool_error.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2_create.h"
#include "integrity/par2/par2_memory_budget.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/par2/par2_workers.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity::par2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets the budget variable for its lifetime (none: unset) and restores what was there.
class BudgetVariable {
public:
    explicit BudgetVariable(std::optional<std::uint64_t> budget) {
        if (const char* old = std::getenv(par2MemoryBudgetVariable)) old_ = old;
        if (budget) {
            setenv(par2MemoryBudgetVariable, std::to_string(*budget).c_str(), 1);
        } else {
            unsetenv(par2MemoryBudgetVariable);
        }
    }
    ~BudgetVariable() {
        if (old_) {
            setenv(par2MemoryBudgetVariable, old_->c_str(), 1);
        } else {
            unsetenv(par2MemoryBudgetVariable);
        }
    }

private:
    std::optional<std::string> old_;
};

const char* const kName = "image.img.zst.part0001";

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;  // on the file's bytes; the file is removed when they end up empty
};

void flip(Bytes& bytes, std::size_t at) { bytes[at % bytes.size()] ^= 0x5A; }

struct Shape {
    const char* name;
    std::size_t size;
    std::uint64_t sliceSize;
    int percent;
};

// Budgets: the default, one small enough that a repair needs a few passes, and one so small
// that every stripe is the narrowest the backend allows.
std::vector<std::optional<std::uint64_t>> budgetsFor(const Shape& shape, std::uint64_t missing) {
    const Gf16Backend& backend = selectGf16Backend();
    const unsigned threads = par2ThreadCount(0);
    const std::uint64_t slices = par2SliceCount(shape.size, shape.sliceSize);
    const std::uint64_t region = backend.roundUp(shape.sliceSize);
    std::optional<std::uint64_t> few;
    for (std::uint64_t budget = 16u << 10; budget < (256u << 20); budget += budget / 8) {
        const auto plan =
            planPar2Repair(budget, threads, missing, slices - std::min(slices, missing), region, backend.granule);
        if (plan.passes >= 2 && plan.passes <= 6) {
            few = budget;
            break;
        }
    }
    EXPECT_TRUE(few.has_value()) << shape.name;
    return {std::nullopt, few, 16u << 10};
}

// Every damage on every shape under every budget: the verdict equals the default budget's, and
// the repair restores the original bytes (or refuses as the default does).
TEST(Par2Budget, SmallBudgetsGiveTheVerdictsAndRepairsOfTheDefault) {
    const std::vector<Shape> shapes = {
        {"4 KiB slices, 100 %", 40 * 4096 - 300, 4096, 100},
        {"64 KiB slices, 30 %", 10 * 65536 + 1000, 65536, 30},
    };
    const std::vector<Damage> damages = {
        {"one flipped byte", [](Bytes& b) { flip(b, b.size() / 2); }},
        {"first and last slices",
         [](Bytes& b) {
             flip(b, 0);
             flip(b, b.size() - 1);
         }},
        {"three slices",
         [](Bytes& b) {
             flip(b, 5);
             flip(b, b.size() / 3);
             flip(b, 2 * b.size() / 3);
         }},
        {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"missing", [](Bytes& b) { b.clear(); }},
        {"a byte appended", [](Bytes& b) { b.push_back(1); }},
        {"five slices",
         [](Bytes& b) {
             for (std::size_t i = 0; i < 5; ++i) flip(b, i * b.size() / 5 + 1);
         }},
    };
    test::TempDir dir;
    int folderNumber = 0;
    for (const Shape& shape : shapes) {
        const Bytes original = test::randomContent(shape.size, 77);
        for (const Damage& damage : damages) {
            Bytes damaged = original;
            damage.apply(damaged);
            std::optional<Par2VerifyResult> reference;
            std::optional<Par2RepairResult> referenceRepair;
            std::uint64_t missing = 0;
            for (int round = 0; round < 2; ++round) {
                // The first round finds the damage under the default budget, which picks the
                // budgets of the second.
                const std::vector<std::optional<std::uint64_t>> budgets =
                    round == 0 ? std::vector<std::optional<std::uint64_t>>{std::nullopt} : budgetsFor(shape, missing);
                for (std::size_t b = round == 0 ? 0 : 1; b < budgets.size(); ++b) {
                    const std::string label = std::string(shape.name) + ", " + damage.name + ", budget " +
                                              (budgets[b] ? std::to_string(*budgets[b]) : "default");
                    const auto folder = dir.path() / std::to_string(++folderNumber);
                    std::filesystem::create_directories(folder);
                    test::writeBytes(folder / kName, original);
                    {
                        const BudgetVariable unlimited(std::nullopt);
                        createPar2Set(folder / kName, folder / (std::string(kName) + ".par2"),
                                      {shape.sliceSize, shape.percent, 0, 0, 0}, {});
                    }
                    if (damaged.empty()) {
                        std::filesystem::remove(folder / kName);
                    } else {
                        test::writeBytes(folder / kName, damaged);
                    }
                    const BudgetVariable budget(budgets[b]);
                    const auto set = folder / (std::string(kName) + ".par2");
                    const Par2VerifyResult verdict = verifyPar2Set(set, folder, {});
                    const Par2RepairResult repaired = repairPar2Set(set, folder, {});
                    if (!reference) {
                        reference = verdict;
                        referenceRepair = repaired;
                        missing = verdict.damagedOrMissingSlices;
                        EXPECT_FALSE(verdict.allIntact) << label;
                    } else {
                        EXPECT_EQ(verdict.message, reference->message) << label;
                        EXPECT_EQ(verdict.files.at(0).sliceStates, reference->files.at(0).sliceStates) << label;
                        EXPECT_EQ(verdict.recoverySlicesAvailable, reference->recoverySlicesAvailable) << label;
                        EXPECT_EQ(repaired.message, referenceRepair->message) << label;
                        EXPECT_EQ(repaired.success, referenceRepair->success) << label;
                        EXPECT_EQ(repaired.filesWritten, referenceRepair->filesWritten) << label;
                    }
                    if (repaired.success) {
                        EXPECT_TRUE(test::readFileBytes(folder / kName) == original)
                            << label << ": " << repaired.message;
                    } else if (damaged.empty()) {
                        EXPECT_FALSE(std::filesystem::exists(folder / kName)) << label << ": " << repaired.message;
                    } else {
                        EXPECT_TRUE(test::readFileBytes(folder / kName) == damaged)
                            << label << ": " << repaired.message;
                    }
                    EXPECT_EQ(test::fileNames(folder).count(std::string(kName) + ".partial"), 0u) << label;
                }
            }
        }
    }
}

// Beyond one pass the rebuilt stripes wait in the temporary, so a repair whose recovery data
// fails the file's hash must still leave nothing behind.
TEST(Par2Budget, APassedRepairThatFailsTheHashLeavesNothing) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    const Bytes content = test::randomContent(10 * 4096, 6);
    test::writeBytes(chunk, content);
    createPar2Set(chunk, dir.path() / "c.bin.par2", {4096, 10, 0, 0, 0}, {});
    // Recovery data altered consistently with its packet hash.
    auto slice = test::recoverySlicesIn(dir.path()).at(0);
    slice[5] ^= 1;
    const Par2Set loaded = loadPar2Set(dir.path() / "c.bin.par2");
    Bytes bytes = test::readFileBytes(dir.path() / "c.bin.par2");
    appendPar2Packet(loaded.setId, bytes, par2RecoverySliceType(), writeRecoverySliceBody({0, slice}));
    test::writeBytes(dir.path() / "c.bin.vol0+1.par2", bytes);
    Bytes damaged = content;
    damaged[4096 * 3 + 1] ^= 1;
    test::writeBytes(chunk, damaged);
    const auto names = test::fileNames(dir.path());
    const BudgetVariable budget(16u << 10);
    const auto result = repairPar2Set(dir.path() / "c.bin.par2", dir.path(), {});
    EXPECT_EQ(result.message,
              "repair produced data that does not match the recorded hash for c.bin; nothing was written");
    EXPECT_EQ(test::fileNames(dir.path()), names);
    EXPECT_TRUE(test::readFileBytes(chunk) == damaged);
}

// The plan fits its budget whenever one narrow stripe does, takes one pass when the whole slices
// fit, and narrows the stripes (more passes) as the budget shrinks.
TEST(Par2Budget, RepairPlanStaysWithinItsBudget) {
    const std::uint64_t granule = 64;
    struct Case {
        std::uint64_t budget;
        unsigned threads;
        std::uint64_t missing;
        std::uint64_t known;
        std::uint64_t region;
    };
    const std::vector<Case> cases = {
        {1u << 30, 8, 50, 1950, 2147520},  // a 4 GiB chunk, 50 slices lost
        {1u << 30, 8, 2000, 0, 2147520},   // the same chunk lost whole
        {1u << 30, 8, 1, 9, 4096},         // a small chunk
        {4u << 20, 2, 3, 37, 65536},      {64u << 20, 16, 500, 1500, 16u << 20},
    };
    for (const Case& c : cases) {
        const Par2RepairPlan plan = planPar2Repair(c.budget, c.threads, c.missing, c.known, c.region, granule);
        const std::string label =
            std::to_string(c.budget) + "/" + std::to_string(c.missing) + "/" + std::to_string(c.region);
        EXPECT_EQ(plan.stripeWidth % granule, 0u) << label;
        EXPECT_EQ(plan.tileWidth % granule, 0u) << label;
        EXPECT_EQ(plan.passes, (c.region + plan.stripeWidth - 1) / plan.stripeWidth) << label;
        const std::uint64_t rows = 2 * c.missing + 16;
        const std::uint64_t used = 4 * c.missing * c.missing + c.threads * rows * plan.tileWidth +
                                   2 * c.threads * plan.pieceBytes + (c.missing + c.known) * plan.stripeWidth;
        EXPECT_LE(used, c.budget) << label;
        if ((c.missing + c.known) * c.region * 2 <= c.budget) {
            EXPECT_EQ(plan.passes, 1u) << label;
        }
        if (plan.passes > 1) {
            // The widest stripes that fit: one granule more would not.
            EXPECT_GT(used + (c.missing + c.known) * granule, c.budget) << label;
        }
    }
    // Shrinking budgets never widen the stripes.
    std::uint64_t previous = ~std::uint64_t{0};
    for (std::uint64_t budget = 1u << 30; budget >= (1u << 20); budget /= 2) {
        const auto plan = planPar2Repair(budget, 8, 50, 1950, 2147520, granule);
        EXPECT_LE(plan.stripeWidth, previous) << budget;
        previous = plan.stripeWidth;
    }
}

// Packets a set keeps are bounded: a description or checksum packet beyond the loading budget is
// refused by name, without its body being held.
TEST(Par2Budget, AnOversizedChecksumPacketIsRefused) {
    Par2Set first;
    Par2MainPacket main;
    main.sliceSize = 4096;
    Md5Digest id{};
    id[0] = 1;
    main.recoverableFileIds = {id};
    const Bytes mainBody = writeMainPacketBody(main);
    const Md5Digest setId = md5(mainBody.data(), mainBody.size());
    Bytes bytes;
    appendPar2Packet(setId, bytes, par2MainType(), mainBody);
    Par2SliceChecksums checksums;
    checksums.fileId = id;
    checksums.entries.resize(kPar2SetRecordBudget / 20 + 1);
    appendPar2Packet(setId, bytes, par2SliceChecksumType(), writeSliceChecksumBody(checksums));
    for (std::uint64_t window : {std::uint64_t{1} << 20, UINT64_MAX}) {
        Par2Set set;
        try {
            addPar2SetBytes(set, bytes.data(), bytes.size(), nullptr, window);
            ADD_FAILURE() << window;
        } catch (const ToolError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "PAR2 set needs more than 67108864 bytes for its packets; it cannot be loaded");
        }
    }
}

}  // namespace
}  // namespace ovl::integrity::par2
