/*
 * Picks the memory limit for PAR2 work from the environment variable or else from the machine's
 * memory, with the rule kept apart from the two system queries so that it can be run on given
 * values.
 */
#include "integrity/par2/par2_memory_budget.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/tool_error.h"
#include "platform/host.h"

namespace ovl::integrity::par2 {

namespace {

constexpr std::uint64_t defaultCeiling = std::uint64_t{1} << 30;

}  // namespace

std::uint64_t par2MemoryBudgetFor(std::uint64_t physicalMemory, const char* variable) {
    if (variable != nullptr && *variable != '\0') {
        const char* end = variable + std::strlen(variable);
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(variable, end, value);
        // The whole text must be plain digits: "1g" stops before the end, "-1" and " 5" do not
        // parse, and a number beyond 64 bits is out of range.
        if (ec != std::errc() || ptr != end || value == 0) {
            throw ToolError(std::string(par2MemoryBudgetVariable) + " must be a positive number of bytes, not \"" +
                            variable + "\"");
        }
        return value;
    }
    if (physicalMemory == 0) return defaultCeiling;
    // 2 GiB of memory gives 512 MiB; 8 GiB would give 2 GiB and is held to 1 GiB.
    const std::uint64_t quarter = physicalMemory / 4;
    return quarter < defaultCeiling ? quarter : defaultCeiling;
}

std::uint64_t par2MemoryBudget() {
    return par2MemoryBudgetFor(platform::physicalMemoryBytes(), std::getenv(par2MemoryBudgetVariable));
}

}  // namespace ovl::integrity::par2
