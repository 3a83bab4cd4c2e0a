// The parsers of each partition map kind, called by readPartitionMaps in its order of trial.
#pragma once

#include <cstdint>
#include <vector>

#include "volumes/partition_collector.h"

namespace ovl::volumes {

// Adds the data volumes of an Apple partition map and returns true; false when the image has
// none (so GPT and MBR are tried).
bool readApplePartitionMap(PartitionCollector& out, const std::vector<std::uint8_t>& sector0);

// Sector 0 is a protective MBR: the GPT behind it.
bool isProtectiveMbr(const std::vector<std::uint8_t>& sector0);
void readGptPartitions(PartitionCollector& out);

// Sector 0 is a plain MBR: its primary partitions and the logical ones of its extended
// partitions, in table order.
void readMbrPartitions(PartitionCollector& out, const std::vector<std::uint8_t>& sector0);

// A boot record's 0x55 0xAA signature at bytes 510-511 of its 512.
bool hasBootSignature(const std::vector<std::uint8_t>& record);

}  // namespace ovl::volumes
