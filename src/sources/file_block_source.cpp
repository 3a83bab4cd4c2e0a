#include "sources/file_block_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/file_read.h"

namespace ovl::sources {
namespace {

// No file has a byte there: a read cannot even be placed, as a seek that fails.
bool beyondAnyFileOffset(std::uint64_t offset) { return offset > static_cast<std::uint64_t>(INT64_MAX); }

}  // namespace

FileBlockSource::FileBlockSource(const std::filesystem::path& path, std::uint32_t sectorSize, std::uint64_t size)
    : sectorSize_(sectorSize), size_(size) {
    if (sectorSize == 0) throw ToolError("FileBlockSource: sector size must not be 0");
    const int error = platform::openForReading(path, file_);
    if (error == platform::notRegularFile)
        throw ToolError("image file is not a regular file: " + core::pathToUtf8(path));
    if (error != 0) throw ToolError("cannot open image file: " + core::pathToUtf8(path));
}

FileBlockSource::FileBlockSource(platform::FileHandle file, std::uint32_t sectorSize, std::uint64_t size)
    : file_(std::move(file)), sectorSize_(sectorSize), size_(size) {
    if (sectorSize == 0) throw ToolError("FileBlockSource: sector size must not be 0");
}

ReadResult FileBlockSource::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                   std::uint32_t /*timeoutMs*/) {
    if (offset >= size_) throw ToolError("FileBlockSource::readAt: offset past end of image");
    if (offset % sectorSize_ != 0) throw ToolError("FileBlockSource::readAt: offset is not sector-aligned");
    ReadResult result;
    // A bad block, as a failed seek on a drive is.
    if (beyondAnyFileOffset(offset)) {
        result.errorCode = EOVERFLOW;
        return result;
    }
    const std::uint64_t n = std::min(length, size_ - offset);
    std::size_t got = 0;
    const int error = platform::readAt(file_.get(), offset, buffer, static_cast<std::size_t>(n), got);
    if (error == 0 && got == n) {
        result.ok = true;
        result.bytesRead = n;
        return result;
    }
    // An end of file before the recorded size means the file was truncated, and an error other
    // than a media error means the file or its device went away: both are final. A media error
    // (EIO from a failing disk under the image) is a bad block like on a drive, for the rescue
    // passes that read sector by sector.
    result.errorCode = static_cast<std::uint32_t>(error != 0 ? error : EIO);
    result.deviceGone = error == 0 || !platform::isMediaError(error);
    return result;
}

std::uint64_t FileBlockSource::read(void* buffer, std::uint64_t length) {
    if (position_ >= size_) return 0;
    const std::uint64_t n = std::min(length, size_ - position_);
    if (n % sectorSize_ != 0 && position_ + n < size_) {
        throw ToolError("FileBlockSource::read: non-final read must be sector-aligned");
    }
    const ReadResult r = readAt(position_, buffer, n, 0);
    // A read that fails, a media error included, stops the capture at a checkpoint: the file can
    // be restored or copied off its failing disk and the capture resumed, so nothing is given up
    // as zeros. Only rescue reading, which asks for it, takes the failing sectors as bad ones.
    if (!r.ok && !beyondAnyFileOffset(position_)) throwUnreadable(position_);
    if (!r.ok) {
        std::memset(buffer, 0, static_cast<std::size_t>(n));
        zeroFilledBytes_ += n;
        recordBadRegion(badRegions_, position_, n);
    }
    position_ += n;
    return n;
}

void FileBlockSource::throwUnreadable(std::uint64_t offset) const {
    throw DeviceDisconnectedError("the image file could not be read at offset " + std::to_string(offset) +
                                  ": it ended early or the read failed. The capture is checkpointed; "
                                  "restore the file and resume.");
}

void FileBlockSource::seekTo(std::uint64_t offset) {
    if (offset % sectorSize_ != 0) throw ToolError("FileBlockSource::seekTo: offset is not sector-aligned");
    if (offset > size_) throw ToolError("FileBlockSource::seekTo: offset past end of image");
    position_ = offset;
}

}  // namespace ovl::sources
