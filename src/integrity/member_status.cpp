/*
 * Reports the status of a path and, where that is a link, replaces it with the outcome of opening
 * the path.
 */
#include "integrity/member_status.h"

#include "platform/file_read.h"

namespace ovl::integrity {

int memberStatus(const std::filesystem::path& path, platform::FileStatus& out) {
    const int error = platform::fileStatus(path, out);
    if (error != 0 || out.kind != platform::FileStatus::Kind::link) return error;
    platform::FileHandle file;
    if (const int opened = platform::openForReading(path, file); opened != 0) return opened;
    out.kind = platform::FileStatus::Kind::regular;
    // The size comes from the open handle, so it belongs to the file that was opened.
    return platform::openFileSize(file.get(), out.size);
}

}  // namespace ovl::integrity
