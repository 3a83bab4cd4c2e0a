// A data or system attribute as a stream: its resident bytes, or the cluster runs of its
// mapping pairs, checked against the volume and the reader's budgets.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/ntfs/ntfs_budgets.h"
#include "fs/ntfs/ntfs_file_record.h"

namespace ovl::fs::ntfs {

// All numbers in bytes; runs follow each other from file offset 0 without holes.
struct NtfsRun {
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
    std::uint64_t volumeOffset = 0;
    bool sparse = false;
};

struct NtfsStream {
    std::uint64_t dataSize = 0;
    std::uint64_t initializedSize = 0;
    std::vector<std::uint8_t> residentBytes;
    std::vector<NtfsRun> runs;
    bool nonResident = false;
};

// Compression bits and the encrypted flag of an attribute header.
inline constexpr std::uint16_t kCompressedOrEncrypted = 0x40FF;
inline constexpr std::uint16_t kSparseAttribute = 0x8000;

NtfsStream decodeRunList(const NtfsAttribute& attribute, std::uint64_t clusterSize, std::uint64_t totalClusters,
                         NtfsBudgets& budgets);

}  // namespace ovl::fs::ntfs
