// The PAR 2.0 engine's entry points for the rest of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace ovl::integrity::par2 {

class Par2 {
public:
    // Makes one recovery set for the one input in `outputDirectory` (created when missing),
    // choosing the slice size from the input's size. Progress receives percent (0 to 100) on the
    // calling thread; a cancel request ends the work with CancelledError and leaves no file of
    // the set behind. Returns the set's files (see createPar2Set).
    static std::vector<std::filesystem::path> create(const std::filesystem::path& outputDirectory,
                                                     const std::vector<std::filesystem::path>& inputs,
                                                     int redundancyPercent,
                                                     const std::function<void(double)>& progress);
};

// ceil(size / 2000) within 4096 .. 16 MiB, rounded up to a multiple of 4.
std::uint64_t par2SliceSizeFor(std::uint64_t fileSize);

// The least working memory Par2::create needs for a file of this size, whatever its redundancy
// (a narrow stripe of every input slice and of one recovery slice), with the process-wide field
// backend on every hardware thread.
std::uint64_t par2CreateMinimumMemory(std::uint64_t fileSize);

}  // namespace ovl::integrity::par2
