// The drive inspection report: what a drive holds, from its first 128 KiB, optionally its last
// 1 MiB and evenly spaced samples, read without writing anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace ovl::sources {

constexpr std::uint64_t inspectHeadBytes = 128 * 1024;
constexpr std::uint64_t inspectTailBytes = 1024 * 1024;
constexpr std::uint64_t inspectSampleBytes = 128 * 1024;

struct SpotCheckSample {
    std::uint64_t offset = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t zeroBytes = 0;
};

struct InspectionBytes {
    std::vector<std::uint8_t> bytes;
    std::uint64_t diskOffset = 0;  // of the first byte
};

// The first 128 KiB rounded up to whole sectors (fewer on a shorter drive).
InspectionBytes readInspectHead(BlockSource& drive);
// The last `wanted` bytes rounded up to whole sectors, at most the drive's size, starting on a
// sector boundary.
InspectionBytes readInspectTail(BlockSource& drive, std::uint64_t wanted);
// `count` samples of 128 KiB at i / (count + 1) of the size, none reaching past the end; none
// when count is not positive or the drive is not larger than 128 KiB.
std::vector<SpotCheckSample> spotCheckZeroFill(BlockSource& drive, std::int32_t count);

// The whole report for `info`, read through `drive` (whose sector size is the drive's).
std::string buildInspectionReport(const DriveInfo& info, BlockSource& drive, std::int32_t spotCheck, bool tail);

}  // namespace ovl::sources
