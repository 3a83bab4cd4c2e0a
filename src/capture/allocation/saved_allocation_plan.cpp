/*
 * Writes an allocation plan as lines of text and reads it back. The parser compares the first line
 * whole with the expected header before it looks at any record. Range records then rebuild the
 * plan while a byte total grows, and the closing D record must repeat that total, so a file cut
 * short is refused, not partly used.
 */
#include "capture/allocation/saved_allocation_plan.h"

#include "base/tool_error.h"
#include "image/allocated_ranges.h"
#include "image/allocation_protocol.h"

namespace ovl::capture {

std::string savedAllocationPlanHeader(std::string_view archiveId, std::uint64_t sourceSize, std::uint32_t sectorSize) {
    return "ostrandvale-allocation-v1 " + std::string(archiveId) + " " + std::to_string(sourceSize) + " " +
           std::to_string(sectorSize);
}

std::string formatSavedAllocationPlan(const image::AllocationPlan& plan, std::string_view header) {
    return std::string(header) + "\n" + image::formatAllocationPlanLines(plan);
}

image::AllocationPlan parseSavedAllocationPlan(std::string_view bytes, std::string_view header,
                                               std::uint64_t sourceSize, std::uint32_t sectorSize, bool complete) {
    // Zero would make the remainder checks below undefined.
    if (sectorSize == 0) throw ToolError("allocation priority requires whole supported sectors");
    // Without a newline the whole text counts as the header; a bare header passes here but fails
    // at the end for want of a D record.
    const std::size_t firstEnd = bytes.find('\n');
    const std::string_view first = bytes.substr(0, firstEnd);
    if (bytes.empty() || first != header) throw ToolError("saved allocation plan does not match capture");

    image::AllocationPlan plan;
    bool done = false;
    std::size_t at = firstEnd == std::string_view::npos ? bytes.size() : firstEnd + 1;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\n', at);
        const std::string_view line = bytes.substr(at, end == std::string_view::npos ? bytes.size() - at : end - at);
        at = end == std::string_view::npos ? bytes.size() : end + 1;
        // Nothing may follow the D record, not even an empty line; the newline that ends it starts
        // no further line.
        if (line.size() > image::kMaxAllocationLine || done) throw ToolError("invalid saved allocation plan record");
        const std::vector<std::string_view> words = image::splitWords(line);
        if (words.size() == 3 && words[0] == "A") {
            const std::uint64_t offset = image::parseWorkerNumber(words[1]);
            const std::uint64_t length = image::parseWorkerNumber(words[2]);
            // Testing the offset first keeps the subtraction from wrapping. With a 4096-byte
            // source and 512-byte sectors, offset 3584 leaves 512, so length 1024 is refused.
            if (length == 0 || offset % sectorSize != 0 || length % sectorSize != 0 || offset > sourceSize ||
                length > sourceSize - offset) {
                throw ToolError("saved allocation range outside source");
            }
            image::addAllocatedRange(plan.ranges, offset, length);
            plan.total += length;
        } else if (line.substr(0, 2) == "N " && plan.notes.size() < image::kMaxAllocationNotes) {
            plan.notes.emplace_back(line.substr(2));
        } else if (std::uint64_t total = 0; words.size() == 2 && words[0] == "D" &&
                                            image::parseDecimalWord(words[1], total) && total == plan.total) {
            done = true;
        } else {
            throw ToolError("invalid saved allocation record");
        }
    }
    if (!done || !complete) throw ToolError("incomplete saved allocation plan");
    return plan;
}

}  // namespace ovl::capture
