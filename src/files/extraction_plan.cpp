#include "files/extraction_plan.h"

#include "base/tool_error.h"
#include "core/control.h"
#include "fs/image_path.h"

namespace ovl::files {
namespace {

void addPlannedBytes(ExtractionPlan& plan, std::uint64_t size) {
    if (size > UINT64_MAX - plan.plannedBytes) throw ToolError("extraction size overflow");
    plan.plannedBytes += size;
}

}  // namespace

void planExtraction(ExtractionPlan& plan, const fs::ImageFile& entry, std::uint32_t depth) {
    core::throwIfCancelledAtInterval("planning file extraction");
    if (depth > kMaxExtractionDepth || plan.entries.size() >= kMaxExtractionEntries) {
        throw ToolError("extraction exceeds its depth or entry limit");
    }
    fs::normalizeImagePath(entry.path);
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.path + ": " + entry.unsupportedReason);
    if (!entry.path.empty()) plan.entries.push_back(entry);

    for (const fs::ImageFile& stream : plan.reader.namedStreams(entry)) {
        if (plan.entries.size() >= kMaxExtractionEntries) throw ToolError("extraction exceeds its entry limit");
        if (stream.streamName.empty() || stream.directory || !stream.unsupportedReason.empty()) {
            throw ToolError("invalid or unsupported named stream");
        }
        addPlannedBytes(plan, stream.size);
        plan.entries.push_back(stream);
    }

    if (entry.directory) {
        // Named as an unsupported entry is, so that the rest can be selected around it.
        if (!plan.plannedDirectories.insert(entry.identity).second) {
            throw ToolError(entry.path + ": aliased or cyclic directory tree");
        }
        for (const fs::ImageFile& child : plan.reader.list(entry)) planExtraction(plan, child, depth + 1);
    } else {
        addPlannedBytes(plan, entry.size);
    }
}

}  // namespace ovl::files
