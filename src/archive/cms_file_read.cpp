/*
 * Reads a whole file into memory for the CMS calls, either by a plain path or as a named file of
 * an archive, opened through CheckedFile with the archive folder. Both ways refuse a folder first,
 * then open the file, learn its size and share one reader. Failures found here become ToolErrors
 * naming the path.
 */
#include "archive/cms_file_read.h"

#include "archive/checked_file.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {

namespace {

// A folder opens like a file here, but holds no bytes to sign or check.
void refuseFolder(const std::filesystem::path& path, const std::string& text) {
    platform::FileStatus status;
    // A status that cannot be read is let through: the open that follows decides then.
    if (platform::fileStatusRefusingLinks(path, status) == 0 && status.kind == platform::FileStatus::Kind::folder) {
        throw ToolError("failed to open file for reading: " + text);
    }
}

std::vector<std::uint8_t> readWhole(int fd, std::uint64_t size, const std::string& text) {
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (size > kCmsFileSizeLimit) throw ToolError("file is too large for the host CMS APIs: " + text);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
    std::size_t got = 0;
    // A file that shrank after its size was taken gives fewer bytes and fails; bytes added since
    // then are not read.
    if (platform::readAt(fd, 0, bytes.data(), bytes.size(), got) != 0 || got != bytes.size()) {
        throw ToolError("failed to read file: " + text);
    }
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> readFileForCms(const std::filesystem::path& path) {
    const std::string text = core::pathToUtf8(path);
    refuseFolder(path, text);
    platform::FileHandle file;
    const int error = platform::openForReading(path, file);
    if (error != 0) throw ToolError("failed to open file for reading: " + text);
    std::uint64_t size = 0;
    if (platform::openFileSize(file.get(), size) != 0) throw ToolError("failed to determine file size: " + text);
    return readWhole(file.get(), size, text);
}

std::vector<std::uint8_t> readOwnFileForCms(const std::filesystem::path& archiveDir, std::string_view name) {
    const std::filesystem::path path = archiveDir / name;
    const std::string text = core::pathToUtf8(path);
    refuseFolder(path, text);
    CheckedFile file;
    if (file.open(archiveDir, name) != 0) throw ToolError("failed to open file for reading: " + text);
    return readWhole(file.fd(), file.size(), text);
}

}  // namespace ovl::archive
