/*
 * Formats the text that ends a stalled capture: the run's block count, its size through
 * core::formatByteSize and its first offset are set into fixed advice on how to resume.
 */
#include "sources/unreadable_run.h"

#include "core/text.h"

namespace ovl::sources {

std::string stalledSourceMessage(const UnreadableRun& run) {
    return std::to_string(run.count) + " read blocks in a row (" + core::formatByteSize(run.bytes) +
           ", starting at offset " + std::to_string(run.start_offset) +
           ") returned nothing readable. That usually means the USB bridge or the drive has stopped "
           "responding, not that this stretch of the disk is bad. The capture is checkpointed; "
           "reconnect or power-cycle the drive and resume.";
}

}  // namespace ovl::sources
