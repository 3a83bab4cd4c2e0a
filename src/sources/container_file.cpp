#include "sources/container_file.h"

#include <climits>
#include <cstdint>

#include "base/tool_error.h"

namespace ovl::sources {

void throwContainerError(const std::string& text) { throw ToolError("image container: " + text); }

ContainerFile::ContainerFile(ContainerFile&& other) noexcept : file_(other.file_), size_(other.size_) {
    other.file_ = nullptr;
}

ContainerFile& ContainerFile::operator=(ContainerFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = other.file_;
        size_ = other.size_;
        other.file_ = nullptr;
    }
    return *this;
}

void ContainerFile::close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void ContainerFile::readInto(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    const auto size = static_cast<std::uint64_t>(size_);
    requireContainer(length <= kContainerReadBudget && offset <= size && size - offset >= length,
                     "metadata or data range exceeds file or read budget");
    requireContainer(file_ != nullptr && offset <= static_cast<std::uint64_t>(LONG_MAX) &&
                         std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0,
                     "seek failed");
    std::size_t got = length == 0 ? 0 : std::fread(buffer, 1, static_cast<std::size_t>(length), file_);
    if (got != length) {
        std::clearerr(file_);
        throwContainerError("short read or changed source file");
    }
}

std::vector<std::uint8_t> ContainerFile::readExact(std::uint64_t offset, std::uint64_t length) {
    const auto size = static_cast<std::uint64_t>(size_);
    requireContainer(length <= kContainerReadBudget && offset <= size && size - offset >= length,
                     "metadata or data range exceeds file or read budget");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    readInto(offset, bytes.data(), length);
    return bytes;
}

ContainerFile openContainerFile(const std::filesystem::path& path) {
    const std::uintmax_t size = std::filesystem::file_size(path);
    requireContainer(size <= static_cast<std::uintmax_t>(INT64_MAX), "file exceeds supported offset range");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    requireContainer(file != nullptr, "cannot open file");
    // Every read seeks first, which empties a stream buffer anyway: read straight through.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return ContainerFile(file, static_cast<std::int64_t>(size));
}

}  // namespace ovl::sources
