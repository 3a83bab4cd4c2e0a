#include "files/extraction_plan.h"

#include "base/tool_error.h"
#include "core/control.h"
#include "fs/image_path.h"

namespace ovl::files {
namespace {

using Visit = std::function<void(const fs::ImageFile&)>;

void addPlannedBytes(ExtractionPlan& plan, std::uint64_t size) {
    if (size > UINT64_MAX - plan.plannedBytes) throw ToolError("extraction size overflow");
    plan.plannedBytes += size;
}

// The planning walk (no `visit`), or the walk that hands each record over as it meets it; the
// writer checks the cancel marker for each record itself.
void walk(ExtractionPlan& plan, const fs::ImageFile& entry, std::uint32_t depth, const Visit* visit) {
    if (visit == nullptr) core::throwIfCancelledAtInterval("planning file extraction");
    if (depth > kMaxExtractionDepth || plan.entries >= kMaxExtractionEntries) {
        throw ToolError("extraction exceeds its depth or entry limit");
    }
    fs::normalizeImagePath(entry.path);
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.path + ": " + entry.unsupportedReason);
    if (!entry.path.empty()) {
        ++plan.entries;
        if (visit != nullptr) (*visit)(entry);
    }

    for (const fs::ImageFile& stream : plan.reader.namedStreams(entry)) {
        if (plan.entries >= kMaxExtractionEntries) throw ToolError("extraction exceeds its entry limit");
        if (stream.streamName.empty() || stream.directory || !stream.unsupportedReason.empty()) {
            throw ToolError("invalid or unsupported named stream");
        }
        addPlannedBytes(plan, stream.size);
        ++plan.entries;
        plan.anyStream = true;
        if (visit != nullptr) (*visit)(stream);
    }

    if (entry.directory) {
        // Named as an unsupported entry is, so that the rest can be selected around it.
        if (!plan.plannedDirectories.insert(entry.identity).second) {
            throw ToolError(entry.path + ": aliased or cyclic directory tree");
        }
        // One entry at a time: deep down, every full path is long. The second walk reads again what
        // the plan read within the reader's limits, so those reads do not count against them twice.
        const auto child = [&](const fs::ImageFile& next) { walk(plan, next, depth + 1, visit); };
        if (visit == nullptr) {
            plan.reader.forEachEntry(entry, child);
        } else {
            plan.reader.forEachEntryAgain(entry, child);
        }
    } else {
        addPlannedBytes(plan, entry.size);
    }
}

}  // namespace

void planExtraction(ExtractionPlan& plan, const fs::ImageFile& entry, std::uint32_t depth) {
    walk(plan, entry, depth, nullptr);
}

void forEachPlannedRecord(fs::FilesystemReader& reader, const fs::ImageFile& selected, const Visit& visit) {
    ExtractionPlan again(reader);
    walk(again, selected, 0, &visit);
}

}  // namespace ovl::files
