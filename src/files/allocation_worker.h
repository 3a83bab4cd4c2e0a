// The allocation worker: the unelevated copy of the program that works out which byte ranges of
// the source its filesystems have allocated. It sees the source only through a BrokerImage and
// prints the plan on standard output.
#pragma once

#include <cstdint>
#include <filesystem>

#include "image/allocation_plan.h"
#include "image/image_source.h"

namespace ovl::files {

// The combined map of all volumes may hold at most this many ranges.
inline constexpr std::size_t kMaxCombinedAllocationRanges = 100000;

// The range widened to whole sectors: its start rounded down, its end rounded up and clipped to
// the image size.
sources::BadRegion widenToWholeSectors(sources::BadRegion range, std::uint32_t sectorSize, std::uint64_t imageSize);

// Plans through a BrokerImage over `responseBase`, prints the plan lines and returns 0. Throws
// "allocation reader must run unelevated" when run as root, and the failures of
// computeAllocationMap outside its per-volume guard.
int runAllocationWorker(const std::filesystem::path& responseBase, std::uint64_t size, std::uint32_t sectorSize);

// The allocated ranges of every volume, widened to whole sectors and merged. A volume that
// cannot be planned becomes a note "Volume N (filesystem): error"; a partition map that cannot
// be read becomes the one note "Partition map: error". Throws "allocation priority requires
// whole supported sectors" and CancelledError.
image::AllocationPlan computeAllocationMap(image::ImageSource& image, std::uint32_t sectorSize);

}  // namespace ovl::files
