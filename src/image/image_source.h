// A random-access raw disk image of fixed size that also knows which of its byte ranges were
// not captured (read errors of the source). Filesystem readers read only through readBytes.
#pragma once

#include <cstdint>
#include <vector>

#include "sources/bad_region.h"

namespace ovl::image {

// The largest single readBytes: readers fetch larger structures in pieces.
inline constexpr std::uint64_t kMaxImageRead = std::uint64_t{8} << 20;

class ImageSource {
public:
    // `gaps` become the sorted, merged unreadable list: zero lengths are dropped, overlapping
    // or touching gaps merged. A gap outside [0, size) throws "capture gap outside the image".
    ImageSource(std::uint64_t size, std::vector<sources::BadRegion> gaps);
    virtual ~ImageSource() = default;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    std::uint64_t size() const { return size_; }
    // Sorted by offset, non-empty, non-overlapping and non-adjacent.
    const std::vector<sources::BadRegion>& unreadable() const { return unreadable_; }

    // Fills exactly `length` bytes of `destination` from the image. Callers pass only ranges
    // inside the image (readBytes checks them first).
    virtual void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) = 0;

    // The unreadable parts of [offset, offset + length), ascending, each clipped to that range.
    // A range not inside the image throws "image read outside its bounds".
    std::vector<sources::BadRegion> unreadableRanges(std::uint64_t offset, std::uint64_t length) const;

    // The bounded read of every filesystem reader: at most kMaxImageRead bytes inside the image
    // ("invalid or oversized image read"); unless `allowUnreadable`, a range touching an
    // unreadable byte throws "filesystem metadata overlaps unreadable source bytes". With it,
    // unreadable bytes come back as the image holds them (zeros in a capture).
    std::vector<std::uint8_t> readBytes(std::uint64_t offset, std::uint64_t length, bool allowUnreadable);
    // readBytes into the caller's `destination` (at least `length` bytes), with the same checks
    // and messages: bulk copies reuse one buffer instead of allocating per read.
    void readInto(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length, bool allowUnreadable);

private:
    bool inside(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    // Index of the first unreadable range that ends after `offset`.
    std::size_t firstUnreadableEndingAfter(std::uint64_t offset) const;

    std::uint64_t size_;
    std::vector<sources::BadRegion> unreadable_;
};

}  // namespace ovl::image
