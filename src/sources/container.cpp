/*
 * Gives every container format the same checked read path over its logical disk. read goes through
 * readAt at the current position, and readAt validates the range before calling the subclass's
 * readPayload, which therefore receives only whole, in-range sectors.
 */
#include "sources/container.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ovl::sources {

Container::Container(ContainerFile file) : file_(std::move(file)) {}

ReadResult Container::readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t /*timeoutMs*/) {
    // An offset equal to the size is accepted and yields a successful read of 0 bytes, which is
    // how read signals the end.
    requireContainer(offset <= logicalSize_ && offset % sectorSize_ == 0, "unaligned read or read past logical disk");
    const std::uint64_t n = std::min(length, logicalSize_ - offset);
    requireContainer(n <= kContainerReadBudget && n % sectorSize_ == 0, "unaligned read or read exceeds 64 MiB budget");
    if (n > 0) {
        // Read into a zeroed temporary first, so that a fault leaves the caller's buffer alone.
        scratch_.resize(static_cast<std::size_t>(n));
        // resize keeps bytes from the previous read, so without this fill anything readPayload
        // left unwritten would show old data.
        std::fill(scratch_.begin(), scratch_.end(), std::uint8_t{0});
        readPayload(offset, scratch_.data(), n);
        std::memcpy(buffer, scratch_.data(), static_cast<std::size_t>(n));
    }
    ReadResult result;
    result.ok = true;
    result.bytesRead = n;
    return result;
}

std::uint64_t Container::read(void* buffer, std::uint64_t length) {
    const ReadResult result = readAt(position_, buffer, length, 0);
    // Not reached when readAt throws, so a fault leaves the position unchanged.
    position_ += result.bytesRead;
    return result.bytesRead;
}

void Container::seekTo(std::uint64_t offset) {
    requireContainer(offset <= logicalSize_ && offset % sectorSize_ == 0, "unaligned seek or seek past logical disk");
    position_ = offset;
}

std::string containerFormatName(const BlockSource& source) {
    if (const auto* container = dynamic_cast<const Container*>(&source)) return container->formatName();
    return "raw";
}

}  // namespace ovl::sources
