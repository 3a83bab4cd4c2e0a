/*
 * Checks how the PAR2 memory budget follows from the physical memory size and an optional override
 * text. With no override the default is compared for several sizes; with one, either the parsed
 * number or the whole error message is compared.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/tool_error.h"
#include "integrity/par2/par2_memory_budget.h"

namespace ovl::integrity::par2 {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

TEST(Par2MemoryBudget, DefaultIsTheSmallerOfOneGibAndAQuarterOfMemory) {
    const struct {
        std::uint64_t physical;
        std::uint64_t budget;
    } cases[] = {
        {64 * GiB, GiB},    {8 * GiB, GiB}, {4 * GiB, GiB},
        {2 * GiB, GiB / 2}, {1000, 250},    {0, GiB},  // unknown memory size
    };
    for (const auto& c : cases) {
        // No override and an empty one must both give the default: 1000 bytes of memory give 1000
        // / 4 = 250.
        EXPECT_EQ(par2MemoryBudgetFor(c.physical, nullptr), c.budget) << c.physical;
        EXPECT_EQ(par2MemoryBudgetFor(c.physical, ""), c.budget) << c.physical;
    }
}

TEST(Par2MemoryBudget, TheVariableOverridesTheDefault) {
    EXPECT_EQ(par2MemoryBudgetFor(8 * GiB, "1048576"), 1048576u);
    EXPECT_EQ(par2MemoryBudgetFor(8 * GiB, "18446744073709551615"), UINT64_MAX);  // "unlimited"
    // The last text is UINT64_MAX + 1, which must be refused, not wrapped to 0.
    for (const char* bad : {"0", "-5", "1e9", "12 ", "abc", "18446744073709551616"}) {
        try {
            par2MemoryBudgetFor(8 * GiB, bad);
            ADD_FAILURE() << bad;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("OSTRANDVALE_PAR2_MEMORY_BUDGET must be a positive number of "
                                                         "bytes, not \"") +
                                                 bad + "\"");
        }
    }
}

}  // namespace
}  // namespace ovl::integrity::par2
