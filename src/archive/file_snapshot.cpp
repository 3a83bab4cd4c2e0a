/*
 * Copies a file's whole content into memory before a transaction changes it, and puts that content
 * back on failure. The snapshot functions fill the same record from a path, from a file at the top
 * of the archive folder under a size bound, or from bytes already read. Since restore goes by that
 * record alone, the snapshot has to be taken before the first change to the file.
 */
#include "archive/file_snapshot.h"

#include <system_error>

#include "archive/bounded_file.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {

FileSnapshot snapshotFileBytes(const std::filesystem::path& path) {
    FileSnapshot snapshot;
    snapshot.path = path;
    const std::string text = core::pathToUtf8(path);
    std::error_code error;
    snapshot.existed = core::pathExists(path, error);
    if (error) throw ToolError("failed to inspect " + text + ": " + error.message());
    // A missing file is a valid snapshot: existed stays false, and restore then removes what the
    // transaction put there.
    if (!snapshot.existed) return snapshot;

    platform::FileHandle file;
    const int openError = platform::openForReading(path, file);
    if (openError != 0) throw ToolError("failed to open " + text + " for transactional snapshot");
    std::uint64_t size = 0;
    // The size is a 64-bit count, so one that size_t cannot hold is refused before the cast below
    // could cut it short.
    if (platform::openFileSize(file.get(), size) != 0 || size > SIZE_MAX) {
        throw ToolError("failed to determine snapshot size for " + text);
    }
    snapshot.bytes.assign(static_cast<std::size_t>(size), 0);
    std::size_t got = 0;
    // Fewer bytes than the measured size, as when the file shrinks after it was sized, fail the
    // snapshot; otherwise the zeros it was filled with would be restored as content.
    if (platform::readAt(file.get(), 0, snapshot.bytes.data(), snapshot.bytes.size(), got) != 0 ||
        got != snapshot.bytes.size()) {
        throw ToolError("failed to snapshot exact bytes of " + text);
    }
    return snapshot;
}

FileSnapshot snapshotOwnFile(const std::filesystem::path& archiveDir, std::string_view name, std::uint64_t maxBytes) {
    const std::filesystem::path path = archiveDir / name;
    const std::string text = core::pathToUtf8(path);
    FileSnapshot snapshot;
    snapshot.path = path;
    platform::FileStatus status;
    const int statusError = platform::fileStatusRefusingLinks(path, status);
    if (statusError != 0)
        throw ToolError("failed to inspect " + text + ": " + platform::formatSystemErrorText(statusError));
    if (status.kind == platform::FileStatus::Kind::missing) return snapshot;
    snapshot.existed = true;
    std::string bytes;
    int error = 0;
    // Each outcome but ok ends in a throw, so a record with existed set but its bytes unread never
    // reaches the caller.
    switch (readOwnFileBounded(archiveDir, name, maxBytes, bytes, error)) {
        case BoundedReadStatus::ok:
            snapshot.bytes.assign(bytes.begin(), bytes.end());
            return snapshot;
        case BoundedReadStatus::cannotOpen:
            throw ToolError("failed to open " + text + " for transactional snapshot");
        case BoundedReadStatus::tooLarge:
            throw ToolError(text + " is larger than " + core::formatByteSize(maxBytes) +
                            " and cannot be kept for a rollback, so it is damaged or not the archive's: move it "
                            "out of the archive folder and run the command again, which writes a new one");
        case BoundedReadStatus::readError:
            break;
    }
    throw ToolError("failed to snapshot exact bytes of " + text);
}

FileSnapshot snapshotOfBytes(const std::filesystem::path& path, std::string_view bytes) {
    FileSnapshot snapshot;
    snapshot.path = path;
    snapshot.existed = true;
    snapshot.bytes.assign(bytes.begin(), bytes.end());
    return snapshot;
}

void FileSnapshot::restore() const {
    // An empty file has existed set and no bytes, so it is written back empty rather than removed.
    if (existed) {
        core::writeFileAtomically(path, bytes.data(), bytes.size(), core::pathToUtf8(path.filename()));
        return;
    }
    const int error = platform::removeFile(path);
    if (error != 0) {
        throw ToolError("failed to remove transactional file " + core::pathToUtf8(path) + ": " +
                        std::generic_category().message(error));
    }
}

}  // namespace ovl::archive
