#include "archive/bounded_file.h"

#include <cstring>
#include <utility>

#include "archive/checked_file.h"
#include "platform/file_read.h"

namespace ovl::archive {
namespace {

// The bounded read of the open file into any buffer: `reserve(n)` makes room for n bytes,
// keeping the first `length`, and gives their address. With `grows`, `size` is a hint only (the
// file may grow) and one byte more than the budget tells; without, nothing past `size` is read.
template <typename Reserve>
BoundedReadStatus readOpenBounded(int fd, std::uint64_t size, bool grows, std::uint64_t maxBytes, Reserve reserve,
                                  std::size_t& length, int& error) {
    length = 0;
    if (size > maxBytes) return BoundedReadStatus::tooLarge;
    const std::uint64_t limit = grows ? maxBytes + 1 : size;
    // The expected size and one byte are read at once: growing step by step copies the text again
    // and again. A file that grew is read on in steps.
    constexpr std::size_t step = std::size_t{1} << 20;
    for (;;) {
        const std::uint64_t room = limit - length;
        const std::uint64_t hint = length == 0 ? size + 1 : step;
        const std::size_t want = static_cast<std::size_t>(room < hint ? room : hint);
        if (want == 0) return BoundedReadStatus::ok;
        char* data = reserve(length + want);
        std::size_t got = 0;
        error = platform::readAt(fd, length, data + length, want, got);
        length += got;
        if (error != 0) return BoundedReadStatus::readError;
        if (length > maxBytes) return BoundedReadStatus::tooLarge;
        if (got < want) return BoundedReadStatus::ok;
    }
}

template <typename Reserve>
BoundedReadStatus readBounded(const std::filesystem::path& path, std::uint64_t maxBytes, Reserve reserve,
                              std::size_t& length, int& error) {
    length = 0;
    platform::FileHandle file;
    error = platform::openForReading(path, file);
    if (error != 0) return BoundedReadStatus::cannotOpen;
    std::uint64_t size = 0;
    error = platform::openFileSize(file.get(), size);
    if (error != 0) return BoundedReadStatus::readError;
    return readOpenBounded(file.get(), size, true, maxBytes, reserve, length, error);
}

// The same for a file taken at its word, held to the file the door saw (checked_file.h) and to
// the size it had then.
template <typename Reserve>
BoundedReadStatus readCheckedBounded(const std::filesystem::path& archiveDir, std::string_view name,
                                     std::uint64_t maxBytes, Reserve reserve, std::size_t& length, int& error) {
    length = 0;
    CheckedFile file;
    error = file.open(archiveDir, name);
    if (error != 0) return BoundedReadStatus::cannotOpen;
    return readOpenBounded(file.fd(), file.size(), false, maxBytes, reserve, length, error);
}

// A buffer kept from one file to the next.
auto reserveIn(platform::PageBuffer& out, const std::size_t& length) {
    return [&out, &length](std::size_t size) {
        if (out.size() < size) {
            platform::PageBuffer grown(size);
            if (length != 0) std::memcpy(grown.get(), out.get(), length);
            out = std::move(grown);
        }
        return reinterpret_cast<char*>(out.get());
    };
}

}  // namespace

BoundedReadStatus readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& out,
                                  int& error) {
    out.clear();
    std::size_t length = 0;
    const BoundedReadStatus status = readBounded(
        path, maxBytes,
        [&out](std::size_t size) {
            out.resize(size);
            return out.data();
        },
        length, error);
    out.resize(length);
    return status;
}

BoundedReadStatus readOwnFileBounded(const std::filesystem::path& archiveDir, std::string_view name,
                                     std::uint64_t maxBytes, std::string& out, int& error) {
    out.clear();
    std::size_t length = 0;
    const BoundedReadStatus status = readCheckedBounded(
        archiveDir, name, maxBytes,
        [&out](std::size_t size) {
            out.resize(size);
            return out.data();
        },
        length, error);
    out.resize(length);
    return status;
}

BoundedReadStatus readOwnFileBounded(const std::filesystem::path& archiveDir, std::string_view name,
                                     std::uint64_t maxBytes, platform::PageBuffer& out, std::size_t& length,
                                     int& error) {
    return readCheckedBounded(archiveDir, name, maxBytes, reserveIn(out, length), length, error);
}

BoundedReadStatus readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes, platform::PageBuffer& out,
                                  std::size_t& length, int& error) {
    return readBounded(path, maxBytes, reserveIn(out, length), length, error);
}

}  // namespace ovl::archive
