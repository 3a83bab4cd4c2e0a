// Rebuilding the damaged and missing slices of the files a PAR 2.0 set protects, by solving the
// Reed-Solomon system over GF(2^16); files are rewritten only after every rebuilt file matches
// its recorded MD5.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ovl::par2 {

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

}  // namespace ovl::par2
