/*
 * Opens container files and reads exact byte ranges from them, turning a range outside the file or
 * a short read into an error instead of partial data. The size is taken once at opening, and every
 * later range is checked against it. Opening by path ends in containerFileOf, which also accepts a
 * handle that is already open.
 */
#include "sources/container_file.h"

#include <cstdint>
#include <system_error>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/file_read.h"

namespace ovl::sources {

void throwContainerError(const std::string& text) { throw ToolError("image container: " + text); }

void ContainerFile::readInto(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    const auto size = static_cast<std::uint64_t>(size_);
    // Testing offset <= size first keeps size - offset from underflowing. In a 1000-byte file,
    // offset 600 with length 400 passes and length 401 throws.
    requireContainer(length <= kContainerReadBudget && offset <= size && size - offset >= length,
                     "metadata or data range exceeds file or read budget");
    requireContainer(file_.isOpen(), "seek failed");
    std::size_t got = 0;
    const int error = platform::readAt(file_.get(), offset, buffer, static_cast<std::size_t>(length), got);
    // The range lay inside the recorded size, so fewer bytes than asked mean the file shrank or
    // the read failed.
    if (error != 0 || got != length) throwContainerError("short read or changed source file");
}

std::vector<std::uint8_t> ContainerFile::readExact(std::uint64_t offset, std::uint64_t length) {
    const auto size = static_cast<std::uint64_t>(size_);
    // Checked here as well as in readInto, so that a corrupt length from metadata is refused
    // before the vector is allocated.
    requireContainer(length <= kContainerReadBudget && offset <= size && size - offset >= length,
                     "metadata or data range exceeds file or read budget");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    readInto(offset, bytes.data(), length);
    return bytes;
}

ContainerFile openContainerFile(const std::filesystem::path& path) {
    platform::FileHandle file;
    const int error = platform::openForReading(path, file);
    if (error == platform::notRegularFile)
        throw ToolError("image file is not a regular file: " + core::pathToUtf8(path));
    if (error != 0)
        throw std::filesystem::filesystem_error("open", path, std::error_code(error, std::generic_category()));
    return containerFileOf(std::move(file), path);
}

// Takes ownership of the handle; it is released if the size query or the range check throws. path
// serves only the error text.
ContainerFile containerFileOf(platform::FileHandle file, const std::filesystem::path& path) {
    std::uint64_t size = 0;
    const int sizeError = platform::openFileSize(file.get(), size);
    if (sizeError != 0) {
        throw std::filesystem::filesystem_error("size", path, std::error_code(sizeError, std::generic_category()));
    }
    // The size is stored as a signed 64-bit value, so a larger one would turn negative in the cast
    // below.
    requireContainer(size <= static_cast<std::uint64_t>(INT64_MAX), "file exceeds supported offset range");
    return ContainerFile(std::move(file), static_cast<std::int64_t>(size));
}

ContainerSegments segmentsByPath() {
    // The segment number is ignored: the path alone picks the file, which is opened anew on each
    // call.
    return [](std::uint32_t, const std::filesystem::path& path) { return openContainerFile(path); };
}

}  // namespace ovl::sources
