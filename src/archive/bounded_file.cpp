#include "archive/bounded_file.h"

#include <cstring>
#include <utility>

#include "archive/archive_owners.h"
#include "core/paths.h"
#include "platform/file_read.h"

namespace ovl::archive {
namespace {

// The bounded read into any buffer: `reserve(n)` makes room for n bytes, keeping the first
// `length`, and gives their address.
// `owners`, when given, must count the file's owner, taken from the descriptor read.
template <typename Reserve>
BoundedReadStatus readBounded(const std::filesystem::path& path, std::uint64_t maxBytes, Reserve reserve,
                              std::size_t& length, int& error, const ArchiveOwners* owners = nullptr) {
    length = 0;
    platform::FileHandle file;
    error = platform::openForReading(path, file);
    if (error != 0) return BoundedReadStatus::cannotOpen;
    if (owners != nullptr) requireOwnOpenFile(file.get(), *owners, core::pathToUtf8(path.filename()));
    std::uint64_t size = 0;
    error = platform::openFileSize(file.get(), size);
    if (error != 0) return BoundedReadStatus::readError;
    if (size > maxBytes) return BoundedReadStatus::tooLarge;
    // The size is a hint only (the file may grow); one byte more than the budget tells. The
    // expected size and one byte are read at once: growing step by step copies the text again
    // and again. A file that grew is read on in steps.
    constexpr std::size_t step = std::size_t{1} << 20;
    for (;;) {
        const std::uint64_t room = maxBytes + 1 - length;
        const std::uint64_t hint = length == 0 ? size + 1 : step;
        const std::size_t want = static_cast<std::size_t>(room < hint ? room : hint);
        char* data = reserve(length + want);
        std::size_t got = 0;
        error = platform::readAt(file.get(), length, data + length, want, got);
        length += got;
        if (error != 0) return BoundedReadStatus::readError;
        if (length > maxBytes) return BoundedReadStatus::tooLarge;
        if (got < want) return BoundedReadStatus::ok;
    }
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
    const ArchiveOwners owners = archiveOwnersOf(archiveDir);
    out.clear();
    std::size_t length = 0;
    const BoundedReadStatus status = readBounded(
        archiveDir / name, maxBytes,
        [&out](std::size_t size) {
            out.resize(size);
            return out.data();
        },
        length, error, &owners);
    out.resize(length);
    return status;
}

BoundedReadStatus readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes, platform::PageBuffer& out,
                                  std::size_t& length, int& error) {
    return readBounded(
        path, maxBytes,
        [&out, &length](std::size_t size) {
            if (out.size() < size) {
                platform::PageBuffer grown(size);
                if (length != 0) std::memcpy(grown.get(), out.get(), length);
                out = std::move(grown);
            }
            return reinterpret_cast<char*>(out.get());
        },
        length, error);
}

}  // namespace ovl::archive
