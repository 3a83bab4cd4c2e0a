// Judging the files a PAR 2.0 set protects: each file slice by slice against its recorded
// checksums, then the whole set as intact, repairable or beyond repair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "integrity/par2/par2_set.h"

namespace ovl::integrity::par2 {

inline constexpr int kPar2SliceIntact = 0;
inline constexpr int kPar2SliceDamaged = 1;
inline constexpr int kPar2SliceMissing = 2;

struct Par2FileCheck {
    std::string name;
    std::filesystem::path path;
    bool exists = false;
    bool intact = false;
    std::uint64_t expectedLength = 0;
    std::uint64_t actualLength = 0;
    std::vector<int> sliceStates;  // kPar2SliceIntact, kPar2SliceDamaged or kPar2SliceMissing
    std::uint64_t intactSlices = 0;
    std::uint64_t damagedSlices = 0;
    std::uint64_t missingSlices = 0;
};

struct Par2VerifyResult {
    bool allIntact = false;
    bool repairPossible = false;
    std::uint64_t recoverySlicesAvailable = 0;
    std::uint64_t damagedOrMissingSlices = 0;
    std::uint64_t damagedPackets = 0;
    std::vector<Par2FileCheck> files;
    std::string creatorText;
    std::string message;
};

// Exactly sliceSize bytes: the slice's bytes of the data, zeros beyond the data's end.
std::vector<std::uint8_t> paddedSlice(const std::vector<std::uint8_t>& data, std::uint64_t sliceIndex,
                                      std::uint64_t sliceSize);

// The check of one described file in `dataDirectory`. Slices without a checksum entry count as
// damaged. The file is read in pieces hashed on the workers (made here when not given), all of
// them together within a quarter of the memory budget.
Par2FileCheck hashFileSlices(const Par2Set& set, const Md5Digest& fileId, const std::filesystem::path& dataDirectory,
                             Par2Workers* workers = nullptr);

// Loads the set and checks every recoverable file. A damaged file is a verdict; an unreadable or
// inconsistent set is a ToolError. When `requiredName` is not empty every protected file must
// carry that name. Progress receives the fraction of files checked.
Par2VerifyResult verifyPar2Set(const std::filesystem::path& setPath, const std::filesystem::path& dataDirectory,
                               const std::function<void(double)>& progress, const std::string& requiredName = {});

// The names of the set's recoverable files checked before any data is read: a description for
// each ("PAR2 set names a file it does not describe"), safe names, the required name, and the
// slice limit over the whole set.
void checkPar2SetFiles(const Par2Set& set, const std::string& requiredName);

}  // namespace ovl::integrity::par2
