/*
 * Hands out anonymous memory in whole 2 MiB units and takes it back. No record of a region is
 * kept: its length is worked out again from the requested size, so mapping and unmapping must
 * share the same rounding.
 */
#include "platform/page_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace ovl::platform {
namespace {

constexpr std::size_t kHugePage = 2u << 20;

std::size_t roundToHugePages(std::size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* mapZeroedMemory(std::size_t size) {
    // Rounding up and the spare huge page together add less than 4 MiB, so this bound keeps both
    // sums from wrapping.
    if (size == 0 || size > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t length = roundToHugePages(size);
    // Over-allocate by one huge page and trim both ends so the region starts on a 2 MiB line.
    const std::size_t mapped = length + kHugePage;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
    // For 3 MiB, length is 4 MiB and 6 MiB are mapped. If that starts 1 MiB past a boundary, 1 MiB
    // is cut off here and 1 MiB at the end.
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + mapped;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Advice only: without transparent huge pages the region works the same with small pages.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void adviseHugePages(void* memory, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    if (memory == nullptr || size > UINTPTR_MAX - start - kHugePage) return;
    // The start is rounded up and the end down, so neighbouring memory is not touched: 5 MiB
    // starting at address 1 MiB gives the stretch from 2 to 6 MiB.
    const std::uintptr_t first = (start + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~static_cast<std::uintptr_t>(kHugePage - 1);
    if (end <= first) return;
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void unmapMemory(void* memory, std::size_t size) {
    if (memory != nullptr) munmap(memory, roundToHugePages(size));
}

}  // namespace ovl::platform
