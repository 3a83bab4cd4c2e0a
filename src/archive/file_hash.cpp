#include "archive/file_hash.h"

#include <memory>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/file_read.h"

namespace ovl::archive {
namespace {

template <typename Hasher>
std::string hashOpen(int fd, const std::filesystem::path& path, Hasher& hasher) {
    // Not zero-filled: every byte hashed was read first.
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kFileHashBlockSize]);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t got = 0;
        const int error = platform::readAt(fd, offset, block.get(), kFileHashBlockSize, got);
        if (error != 0) {
            throw ToolError("error reading " + core::pathToUtf8(path) + " for hashing (" +
                            platform::formatSystemError(error) + ")");
        }
        if (got > 0) hasher.update(block.get(), got);
        if (got < kFileHashBlockSize) break;
        offset += got;
    }
    return hasher.finishHex();
}

template <typename Hasher>
std::string hashWith(const std::filesystem::path& path, Hasher& hasher) {
    platform::FileHandle file;
    const int error = platform::openForReading(path, file);
    if (error != 0) {
        throw ToolError("failed to open for hashing: " + core::pathToUtf8(path));
    }
    return hashOpen(file.get(), path, hasher);
}

}  // namespace

std::string sha256File(const std::filesystem::path& path) {
    core::Sha256 hasher;
    return hashWith(path, hasher);
}

std::string sha256OpenFile(int fd, const std::filesystem::path& shown) {
    core::Sha256 hasher;
    return hashOpen(fd, shown, hasher);
}

std::string hashFile(const std::filesystem::path& path, core::HashAlgorithm algorithm) {
    core::Digest hasher(algorithm);
    return hashWith(path, hasher);
}

}  // namespace ovl::archive
