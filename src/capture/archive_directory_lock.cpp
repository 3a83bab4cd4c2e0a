/*
 * Tries the lock while constructing its member, then turns only the held-elsewhere state into an
 * error, which also covers a paused capture.
 */
#include "capture/archive_directory_lock.h"

#include "base/tool_error.h"
#include "core/paths.h"

namespace ovl::capture {

ArchiveDirectoryLock::ArchiveDirectoryLock(const std::filesystem::path& archiveDir) : lock_(archiveDir) {
    if (lock_.state() == platform::DirectoryLock::State::HeldElsewhere) {
        throw ToolError("another capture is running in " + core::pathToUtf8(archiveDir) +
                        "; if it is paused, resume that process instead");
    }
}

}  // namespace ovl::capture
