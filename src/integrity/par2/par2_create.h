// Making one PAR 2.0 recovery set for one file: an index file N.par2 (Main, File description,
// Input file slice checksum and Creator packets) and recovery volumes N.volF+K.par2 of doubling
// size, each starting with a copy of the index file's packets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "integrity/par2/par2_encoder.h"

namespace ovl::integrity::par2 {

struct Par2CreateOptions {
    std::uint64_t sliceSize = 0;           // bytes per slice: nonzero, a multiple of 4
    int redundancyPercent = 0;             // recovery slices as a percentage of the input slices
    std::uint32_t recoverySliceCount = 0;  // when nonzero, the number of recovery slices to make
    unsigned threads = 0;                  // threads for the field work; 0 means all hardware threads
    std::uint64_t memoryBudget = 0;        // working memory to stay within; 0 means par2MemoryBudget()
};

// "Created by Ostrandvale (Talvoreth LLC) https://ostrandvale.invalid/"
extern const char* const kPar2CreatorText;

// One recovery volume: the exponents firstExponent .. firstExponent + count - 1.
struct Par2VolumeSpan {
    std::uint32_t firstExponent = 0;
    std::uint32_t count = 0;
};

// Volumes of 1, 2, 4, ... slices until `recoveryCount` are placed (the last one takes the rest).
std::vector<Par2VolumeSpan> par2VolumeSpans(std::uint32_t recoveryCount);
// stem + ".vol" + F + "+" + K + ".par2", F and K zero-padded to the digits of recoveryCount.
std::string par2VolumeFileName(const std::string& stem, const Par2VolumeSpan& span, std::uint32_t recoveryCount);

// Reads the input in stripes within the memory budget, computes checksums and recovery slices
// and writes the set beside `indexFile`. Progress receives the fraction done (0 to 1) on the
// calling thread; it may throw (a cancel), and then no file of the set is left behind. Set files
// appear under their own names only complete, the index file first, once every file of the set
// is written and flushed: a failure before then (a full disk) leaves files of those names as they
// were. A budget that not even the narrowest stripes fit fails with "PAR2 creation for " + path +
// " needs at least " + size + " of working memory, more than its budget of " + size, before
// anything is written. Returns the set's files, the index file first.
std::vector<std::filesystem::path> createPar2Set(const std::filesystem::path& input,
                                                 const std::filesystem::path& indexFile,
                                                 const Par2CreateOptions& options,
                                                 const std::function<void(double)>& progress);
// The same with a given field backend instead of the process-wide one (every backend gives
// the same bytes; benchmarks and tests compare them).
std::vector<std::filesystem::path> createPar2Set(const std::filesystem::path& input,
                                                 const std::filesystem::path& indexFile,
                                                 const Par2CreateOptions& options,
                                                 const std::function<void(double)>& progress,
                                                 const Gf16Backend& backend);

// The encoder tiling that suits a backend.
Par2EncodeTuning par2EncodeTuningFor(const Gf16Backend& backend);

}  // namespace ovl::integrity::par2
