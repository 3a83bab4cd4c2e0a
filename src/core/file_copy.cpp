#include "core/file_copy.h"

#include <cerrno>
#include <memory>

#include "platform/durable_file.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::core {

int copyFileExclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    platform::FileStatus status;
    int error = platform::fileStatus(from, status);
    if (error != 0) return error;
    platform::FileHandle source;
    error = platform::openForReading(from, source);
    if (error != 0) return error;
    platform::FileHandle target;
    error = platform::createExclusive(to, target);
    if (error != 0) return error;
    // A link followed outside every boundary reports its own mode: the copy keeps the usual one.
    if (status.kind == platform::FileStatus::Kind::regular) {
        error = platform::setMode(target.get(), status.mode);
        if (error != 0) return error;
    }
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
    for (std::uint64_t offset = 0;;) {
        std::size_t got = 0;
        error = platform::readAt(source.get(), offset, block.get(), kBlock, got);
        if (error != 0) return error;
        if (got == 0) break;
        error = platform::writeAll(target.get(), block.get(), got, kBlock);
        if (error != 0) return error;
        offset += got;
    }
    return target.close();
}

}  // namespace ovl::core
