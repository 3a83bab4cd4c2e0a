// Large working buffers straight from the system: zero-filled, aligned to 2 MiB and marked for
// transparent huge pages, so that touching a gigabyte costs hundreds of page faults instead of a
// quarter of a million.
#pragma once

#include <cstddef>

namespace ovl::platform {

// `size` zero bytes (rounded up to whole pages internally); failure raises std::bad_alloc.
void* mapZeroedMemory(std::size_t size);
// Returns memory from mapZeroedMemory; `size` is the size it was asked for.
void unmapMemory(void* memory, std::size_t size);
// Advice that the whole 2 MiB stretches of memory already reserved (by the heap, for a large
// container) be backed by huge pages when first touched; without them it works the same.
void adviseHugePages(void* memory, std::size_t size);

}  // namespace ovl::platform
