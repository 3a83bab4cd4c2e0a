/*
 * Copies one file into a newly created one, stopping at the first call that fails and returning
 * its error. The source is examined and opened before the target is created, so an unreadable
 * source leaves no empty target behind.
 */
#include "core/file_copy.h"

#include <cerrno>

#include "core/limited_read.h"
#include "core/paths.h"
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
        // Set before any byte is written, so the contents never stand under the default mode. A
        // read-only mode does not stop the copy, because the target is already open.
        error = platform::setMode(target.get(), status.mode);
        if (error != 0) return error;
    }
    LimitedRead read;
    error = readLimited(
        source.get(), kNoReadLimit, "copying " + pathToUtf8(from),
        [&target](const unsigned char* data, std::size_t length) {
            return platform::writeAll(target.get(), data, length, kLimitedReadBlock);
        },
        read);
    if (error != 0) return error;
    // Closing can still report a failed write, so its result decides whether the copy succeeded.
    return target.close();
}

}  // namespace ovl::core
