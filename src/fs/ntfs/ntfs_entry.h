// A base file record condensed into what listing and mapping need: names, times, the unnamed
// and named data streams, and why the file cannot be read when it cannot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/ntfs/ntfs_budgets.h"
#include "fs/ntfs/ntfs_file_record.h"
#include "fs/ntfs/ntfs_name.h"
#include "fs/ntfs/ntfs_run_list.h"

namespace ovl::fs::ntfs {

inline constexpr std::uint64_t kRecordNumberMask = (std::uint64_t{1} << 48) - 1;

struct NtfsName {
    std::uint64_t parentReference = 0;
    std::u16string name;
    std::uint32_t nameSpace = 0;
};

inline constexpr std::uint32_t kDosNamespace = 2;

struct NtfsEntry {
    std::uint16_t sequence = 0;
    bool directory = false;
    bool extension = false;
    bool hasAttributeList = false;
    std::uint64_t baseReference = 0;
    std::uint64_t modified = 0;
    std::uint32_t attributes = 0;
    std::vector<NtfsName> names;
    NtfsStream unnamedStream;
    std::map<std::string, NtfsStream> namedStreams;
    bool hasUnnamedData = false;
    std::string unsupportedReason;
};

// What parsing a record needs of the volume.
struct NtfsRecordContext {
    std::uint64_t clusterSize = 0;
    std::uint64_t totalClusters = 0;
    const NtfsUpcase* upcase = nullptr;
    NtfsBudgets* budgets = nullptr;
};

NtfsEntry parseFileRecord(const std::vector<std::uint8_t>& record, const std::vector<NtfsAttribute>& attributes,
                          bool keepNamedStreams, const NtfsRecordContext& context);

}  // namespace ovl::fs::ntfs
