#include "sources/image_file.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::sources {
namespace {

platform::FileHandle copyOf(const platform::FileHandle& file, const std::filesystem::path& path) {
    platform::FileHandle copy;
    const int error = platform::duplicateHandle(file.get(), copy);
    if (error != 0) {
        throw std::filesystem::filesystem_error("dup", path, std::error_code(error, std::generic_category()));
    }
    return copy;
}

}  // namespace

ImageFile::ImageFile(const std::filesystem::path& path) : path_(path) {
    const std::string named = core::pathToUtf8(path);
    const int error = platform::openForReading(path, file_);
    // A pipe is opened without blocking and named for what it is; a socket cannot be opened.
    if (error == platform::notRegularFile || error == ENXIO) {
        throw ToolError("image file is not a regular file: " + named);
    }
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) throw ToolError("image file not found: " + named);
    platform::FileStatus status;
    // What could not be opened (a drive this user may not read, say) is still named for what
    // it is; nothing is read from it.
    if (error != 0 ? platform::fileStatusFollowingLinks(path, status) != 0
                   : platform::openFileStatus(file_.get(), status) != 0) {
        throw ToolError("image file is empty or unreadable: " + named);
    }
    // Something that exists but is not an image file is named for what it is, so that the user
    // does not go looking for a file that is right there.
    if (status.kind == platform::FileStatus::Kind::folder) {
        throw ToolError("image file not found: " + named + " (it is a directory)");
    }
    if (status.kind == platform::FileStatus::Kind::other) {
        if (status.blockDevice) {
            throw ToolError("image file is a block device, not a regular file: " + named +
                            "; capture a drive with --drive (list-drives shows its number)");
        }
        throw ToolError("image file is not a regular file: " + named);
    }
    if (error != 0 || status.kind != platform::FileStatus::Kind::regular || status.size == 0) {
        throw ToolError("image file is empty or unreadable: " + named);
    }
    size_ = status.size;
}

platform::FileHandle ImageFile::descriptor() const { return copyOf(file_, path_); }

ContainerFile ImageFile::segment(std::uint32_t number, const std::filesystem::path& segmentPath) {
    if (number == 1) return containerFileOf(descriptor(), path_);
    const std::lock_guard<std::mutex> lock(mutex_);
    auto found = segments_.find(number);
    if (found == segments_.end()) {
        // Kept open for every later reader of the set; each reader gets a copy.
        found = segments_.emplace(number, openContainerFile(segmentPath)).first;
    }
    return containerFileOf(copyOf(found->second.file(), segmentPath), segmentPath);
}

ContainerSegments segmentsOf(const std::shared_ptr<ImageFile>& image) {
    return [image](std::uint32_t number, const std::filesystem::path& path) { return image->segment(number, path); };
}

}  // namespace ovl::sources
