// How much working memory PAR2 creation, verification and repair may hold at once. A default
// capture protects 4 GiB chunks at 100 %; holding a chunk and its recovery whole would need
// about 9 GiB, so the engines work in stripes sized to this budget instead.
#pragma once

#include <cstdint>

namespace ovl::integrity::par2 {

// The environment variable that overrides the budget (a positive whole number of bytes), for
// tests and benchmarks.
inline constexpr const char* par2MemoryBudgetVariable = "OSTRANDVALE_PAR2_MEMORY_BUDGET";

// The budget in bytes: the variable's value when it is set and not empty, otherwise the smaller
// of 1 GiB and a quarter of the machine's physical memory (1 GiB when that cannot be read).
// A malformed value raises ToolError naming the variable.
std::uint64_t par2MemoryBudget();

// The budget for a given physical memory size and variable text (nullptr: not set); the
// pure rule behind par2MemoryBudget.
std::uint64_t par2MemoryBudgetFor(std::uint64_t physicalMemory, const char* variable);

}  // namespace ovl::integrity::par2
