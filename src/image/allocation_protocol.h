// The lines and response files by which the allocation worker and the capture talk: the worker
// asks for source bytes with "R" lines and reports the plan with "A", "N" and "D" lines on its
// standard output; the capture answers each request with a response file. The saved plan uses
// the same line forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "image/allocation_plan.h"

namespace ovl::image {

// Largest read request, and the block size the worker fetches in.
inline constexpr std::uint64_t kAllocationBlockBytes = 65536;
// Response header: sequence number, length, error (u64 little-endian each).
inline constexpr std::size_t kAllocationResponseHeaderBytes = 24;
// Longest protocol line, "\n" not counted.
inline constexpr std::size_t kMaxAllocationLine = 512;
// Notes are cut to this many bytes.
inline constexpr std::size_t kMaxAllocationNoteBytes = 400;

// The file the capture answers request `seq` with: the base path + "." + seq.
std::filesystem::path allocationResponsePath(const std::filesystem::path& basePath, std::uint64_t seq);

// The words of a line, split at runs of blanks, tabs and other white space.
std::vector<std::string_view> splitWords(std::string_view line);

// One or more decimal digits and nothing else, at most 2^64 - 1; otherwise throws
// "invalid allocation worker number".
std::uint64_t parseWorkerNumber(std::string_view word);

// The same rule as a test: true with `value` set for plain decimal within 64 bits.
bool parseDecimalWord(std::string_view word, std::uint64_t& value);

// Line breaks become blanks and the text is cut to kMaxAllocationNoteBytes.
std::string noteSafe(std::string_view text);

// The plan as "A offset length", "N note" and "D total" lines, each ending in "\n".
std::string formatAllocationPlanLines(const AllocationPlan& plan);

}  // namespace ovl::image
