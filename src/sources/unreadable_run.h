// The count of whole read blocks in a row that returned nothing readable, and the message that
// stops a capture when the source seems to have stopped answering rather than hit bad media.
#pragma once

#include <cstdint>
#include <string>

namespace ovl::sources {

struct UnreadableRun {
    std::int32_t limit = 0;          // allowed blocks in a row; 0 never stops
    std::uint32_t count = 0;         // blocks in the current run
    std::uint64_t start_offset = 0;  // absolute source offset of the run's first block
    std::uint64_t bytes = 0;         // bytes covered by the run
};

// The text of the SourceUnresponsiveError that ends the capture.
std::string stalledSourceMessage(const UnreadableRun& run);

}  // namespace ovl::sources
