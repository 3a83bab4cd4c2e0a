// Rebuilding the damaged and missing slices of the files a PAR 2.0 set protects, by solving the
// Reed-Solomon system over GF(2^16); files are rewritten only after every rebuilt file matches
// its recorded MD5. The work runs within the memory budget: the slices are read and rebuilt in
// stripes (the same range of bytes of every slice at a time), in one pass when the whole width
// fits and in several otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ovl::integrity::par2 {

struct Par2RepairResult {
    bool success = false;
    std::uint64_t slicesRecovered = 0;
    std::vector<std::string> filesWritten;
    std::string message;
};

// Progress receives the fraction done (0 to 1) on the calling thread. Throws ToolError when the
// set cannot be loaded or is inconsistent, a data file cannot be read or a rebuilt file cannot
// be written; every other outcome is in the result. When `requiredName` is not empty every
// protected file must carry that name.
Par2RepairResult repairPar2Set(const std::filesystem::path& setPath, const std::filesystem::path& dataDirectory,
                               const std::function<void(double)>& progress, const std::string& requiredName = {});

// How a repair of `missing` slices from `known` intact ones, each `regionLength` bytes in the
// field backend's layout (a multiple of `granule`), shares `budget` bytes among `threads`
// threads: the k x k matrices, each thread's tiles (`tileWidth` bytes of every equation), the
// stripe buffers ((known + missing) x `stripeWidth`) and the buffers of the final MD5 and write
// (two per thread of `pieceBytes`). One pass when the whole region fits.
struct Par2RepairPlan {
    std::uint64_t tileWidth = 0;
    std::uint64_t stripeWidth = 0;
    std::uint64_t passes = 0;
    std::uint64_t pieceBytes = 0;
};
Par2RepairPlan planPar2Repair(std::uint64_t budget, unsigned threads, std::uint64_t missing, std::uint64_t known,
                              std::uint64_t regionLength, std::uint64_t granule);

}  // namespace ovl::integrity::par2
