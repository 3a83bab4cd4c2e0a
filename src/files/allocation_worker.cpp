/*
 * Works out which byte ranges of an image its filesystems report as allocated and prints that plan
 * on standard output. The worker entry point checks its privileges, opens the image and passes it
 * to computeAllocationMap, which finds the volumes, collects each one's checked and widened
 * ranges, and merges them. A ToolError from one volume becomes a note and the other volumes still
 * count, while the cancellation check sits outside that guard and ends the planning.
 */
#include "files/allocation_worker.h"

#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/console_output.h"
#include "core/control.h"
#include "files/volume_discovery.h"
#include "fs/filesystem_registry.h"
#include "image/allocated_ranges.h"
#include "image/allocation_protocol.h"
#include "image/broker_image.h"
#include "platform/elevation.h"

namespace ovl::files {
namespace {

// The volume's ranges checked against it and widened to whole sectors (never past the image).
std::vector<sources::BadRegion> volumeRanges(image::ImageSource& image, const volumes::ImageVolume& volume,
                                             std::uint32_t sectorSize) {
    std::vector<sources::BadRegion> ranges = fs::openVolumeReader(image, volume)->allocatedRanges();
    const std::uint64_t volumeEnd = volume.offset + volume.length;
    for (sources::BadRegion& range : ranges) {
        // The length is compared with the room left, since offset plus length could wrap. In a
        // volume at 1000 of length 500, a range at 1400 of length 200 fails because only 100 bytes
        // remain.
        if (range.length == 0 || range.offset < volume.offset || range.offset > volumeEnd ||
            range.length > volumeEnd - range.offset) {
            throw ToolError("allocation map outside volume");
        }
        // Widening happens after the check because it may cross the volume's own bounds when those
        // are not sector-aligned.
        range = widenToWholeSectors(range, sectorSize, image.size());
    }
    return ranges;
}

}  // namespace

sources::BadRegion widenToWholeSectors(sources::BadRegion range, std::uint32_t sectorSize, std::uint64_t imageSize) {
    // With 512-byte sectors, offset 700 and length 400 give start 512, end 1100 and tail 76, so
    // the end rounds up to 1536 and the result is offset 512, length 1024.
    const std::uint64_t start = range.offset / sectorSize * sectorSize;
    const std::uint64_t end = range.offset + range.length;
    const std::uint64_t tail = end % sectorSize;
    // Rounding up past the largest number, or past the image, stops at the image's end.
    const std::uint64_t roundedEnd = tail == 0 ? end : end + (sectorSize - tail);
    const std::uint64_t widenedEnd = (roundedEnd < end || roundedEnd > imageSize) ? imageSize : roundedEnd;
    return {start, widenedEnd - start};
}

image::AllocationPlan computeAllocationMap(image::ImageSource& image, std::uint32_t sectorSize) {
    // Zero is tested first because the two remainders divide by the sector size.
    if (sectorSize == 0 || image::kAllocationBlockBytes % sectorSize != 0 || image.size() % sectorSize != 0) {
        throw ToolError("allocation priority requires whole supported sectors");
    }
    image::AllocationPlan plan;
    std::vector<volumes::ImageVolume> volumes;
    try {
        volumes = discoverImageVolumes(image, sectorSize);
    } catch (const ToolError& e) {
        plan.notes.push_back(image::noteSafe(std::string("Partition map: ") + e.what()));
        return plan;
    }

    std::vector<sources::BadRegion> combined;
    for (const volumes::ImageVolume& volume : volumes) {
        core::throwIfCancelled("planning allocation priority");
        try {
            std::vector<sources::BadRegion> ranges = volumeRanges(image, volume, sectorSize);
            // `combined` never grows past the limit, so the subtraction cannot wrap. A volume that
            // does not fit is left out whole, but a later, smaller one may still fit: at 99990
            // ranges, 11 more are refused and 10 are taken.
            if (ranges.size() > kMaxCombinedAllocationRanges - combined.size()) {
                throw ToolError("combined allocation map exceeds range limit");
            }
            combined.insert(combined.end(), ranges.begin(), ranges.end());
        } catch (const ToolError& e) {
            // Past the note limit a failed volume goes unmentioned; the ranges are not affected.
            if (plan.notes.size() < image::kMaxAllocationNotes) {
                plan.notes.push_back(image::noteSafe("Volume " + std::to_string(volume.number) + " (" +
                                                     volume.filesystem + "): " + e.what()));
            }
        }
    }
    plan.ranges = image::mergeAllocatedRanges(std::move(combined));
    // The total is summed from the merged ranges, since the per-volume ones may overlap after
    // widening.
    for (const sources::BadRegion& range : plan.ranges) plan.total += range.length;
    return plan;
}

int runAllocationWorker(const std::filesystem::path& responseBase, std::uint64_t size, std::uint32_t sectorSize) {
    // The check comes before the image is opened, so no filesystem parsing starts in an elevated
    // process.
    if (platform::isProcessElevated()) throw ToolError("allocation reader must run unelevated");
    image::BrokerImage image(size, responseBase);
    const image::AllocationPlan plan = computeAllocationMap(image, sectorSize);
    const std::string lines = image::formatAllocationPlanLines(plan);
    core::writeStandardOutput(lines);
    return 0;
}

}  // namespace ovl::files
