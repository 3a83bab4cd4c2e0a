// The partition-table listings of the drive inspection report: the MBR's entries with the
// logical partitions of its extended-partition chains, and the GPT's entries, as lines of text.
// Nothing here fails: malformed structures give warning lines and stop their listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovl::sources {

// Reads the 512-byte boot record at a sector number of the drive; false when it cannot. The
// extended boot records of logical partitions usually lie beyond the bytes already read.
using BootRecordReader = std::function<bool(std::uint64_t lba, std::vector<std::uint8_t>& record)>;

// Upper bound on the extended boot records followed per extended partition.
constexpr std::size_t maxListedExtendedBootRecords = 128;

// Called when bytes 510-511 of the head are 0x55 0xAA. Without a reader only the head's bytes
// are used for the extended boot records.
void describeMbrPartitions(std::string& report, const std::uint8_t* head, std::size_t length, std::uint32_t sectorSize,
                           const BootRecordReader& readRecord = {});

// Called when "EFI PART" stands at offset sectorSize of the head.
void describeGptPartitions(std::string& report, const std::uint8_t* head, std::size_t length, std::uint32_t sectorSize);

// The name of an MBR partition type; empty when it has none.
const char* mbrPartitionTypeName(std::uint8_t type);
// The standard text form of a 16-byte GUID as stored on disk (mixed-endian), lower case.
std::string guidText(const std::uint8_t* guid);
// The name of a GPT partition type GUID text; empty when it has none.
const char* gptPartitionTypeName(const std::string& guid);

}  // namespace ovl::sources
