// One capture at a time in an archive directory: a fresh capture holds its directory for the
// whole run and a resume takes it before it changes anything, so a resume started while the
// original process still runs (or waits paused) cannot roll back or overwrite its parts.
#pragma once

#include <filesystem>

#include "platform/directory_lock.h"

namespace ovl::capture {

class ArchiveDirectoryLock {
public:
    // Throws ToolError when another process holds the directory. A file system without
    // advisory locks (or a directory that cannot be opened) is not refused here.
    explicit ArchiveDirectoryLock(const std::filesystem::path& archiveDir);

private:
    platform::DirectoryLock lock_;
};

}  // namespace ovl::capture
