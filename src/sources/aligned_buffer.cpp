#include "sources/aligned_buffer.h"

#include <cstdlib>
#include <limits>

#include "base/tool_error.h"

namespace ovl::sources {

void* alignedAllocate(std::uint64_t size, std::uint64_t alignment) {
    // aligned_alloc wants a whole number of alignment units; an empty request still gets one.
    const std::uint64_t units = size == 0 ? 1 : size / alignment + (size % alignment != 0 ? 1 : 0);
    if (units > std::numeric_limits<std::size_t>::max() / alignment) {
        throw ToolError("aligned allocation failed");
    }
    void* pointer =
        std::aligned_alloc(static_cast<std::size_t>(alignment), static_cast<std::size_t>(units * alignment));
    if (pointer == nullptr) throw ToolError("aligned allocation failed");
    return pointer;
}

void alignedFree(void* pointer) { std::free(pointer); }

}  // namespace ovl::sources
