// The check, before imaging, that the PAR2 step at the end of a capture can make its sets within
// the PAR2 memory budget: otherwise hours of imaging would end in a failure.
#pragma once

#include <cstdint>

#include "capture/options/archive_options.h"

namespace ovl::capture {

// Nothing with --skip-par2. Otherwise the largest chunk file the capture can write (a chunk of
// raw bytes that does not compress) must fit the budget, else ToolError: "memory check failed:
// PAR2 creation for chunk files of up to " + size + " needs at least " + size + " of working
// memory, more than the PAR2 memory budget of " + size + ". Use --skip-par2 to capture without
// PAR2 recovery sets, or capture on a machine with more memory".
void preflightPar2Memory(const ArchiveOptions& options, std::uint64_t sourceSize, std::uint64_t budget);
// The same with the process's budget (par2MemoryBudget).
void preflightPar2Memory(const ArchiveOptions& options, std::uint64_t sourceSize);

// The largest chunk file for chunks of `rawBytes`: zstd's worst case for data that does not
// compress, with room for frame headers and the seek table.
std::uint64_t largestChunkFileBytes(std::uint64_t rawBytes);

}  // namespace ovl::capture
