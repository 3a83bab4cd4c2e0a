/*
 * Estimates the space an archive needs, then turns the preflight findings on such facts into
 * warnings or a refusal; the two functions share no state, only the facts value.
 */
#include "capture/destination_vetting.h"

#include <limits>
#include <string>

#include "base/tool_error.h"
#include "core/log.h"

namespace ovl::capture {

sources::DestinationFacts captureDestinationFacts(const std::filesystem::path& folder, const sources::DriveInfo& source,
                                                  std::uint64_t bytesToCapture, const ArchiveOptions& options) {
    sources::DestinationFacts facts = sources::estimateDestinationSpace(
        folder, source.number, bytesToCapture, options.par2_redundancy_percent, options.chunk_size);
    if (options.allocation_priority && facts.estimateKnown) {
        // Room for the priority cache, which can hold the whole source.
        if (facts.estimatedArchiveBytes > std::numeric_limits<std::uint64_t>::max() - source.size) {
            // Subtracting from the maximum keeps the test itself from wrapping: for a 100-byte
            // source, an estimate of max - 100 passes and sums to exactly max, while one byte more
            // throws.
            throw ToolError("allocation-priority space estimate overflow");
        }
        // The full source size counts even when bytesToCapture is smaller.
        facts.estimatedArchiveBytes += source.size;
    }
    return facts;
}

void applyDestinationFindings(const sources::DestinationFacts& facts, bool allowDestinationOnSource,
                              bool allowLowSpace) {
    // The first finding not overridden throws, so later ones are neither logged nor reported.
    for (const sources::DestinationFinding& finding : sources::destinationPreflight(facts)) {
        if (finding.advisory) {
            core::logWarn("Destination: " + finding.detail);
        } else if ((finding.code == "destination-on-source" && allowDestinationOnSource) ||
                   (finding.code == "destination-space" && allowLowSpace)) {
            core::logWarn("Destination (overridden): " + finding.detail);
        } else {
            std::string message = "destination check failed: " + finding.detail;
            // Both codes must match the override test above, or a refusal would name no option.
            if (finding.code == "destination-on-source")
                message += ". Use --allow-destination-on-source to proceed anyway";
            if (finding.code == "destination-space") message += ". Use --allow-low-space to proceed anyway";
            throw ToolError(message);
        }
    }
}

}  // namespace ovl::capture
