#include "sources/capture_source.h"

#include <string>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "sources/container_detection.h"
#include "sources/file_block_source.h"
#include "sources/image_file.h"
#include "sources/raw_disk_reader.h"

namespace ovl::sources {
namespace {

// An image file opened as a container (VHD, VHDX, E01): its logical disk and format name.
struct OpenedContainer {
    std::unique_ptr<BlockSource> source;  // null when the file is a raw image
    std::string formatName;               // "vhd-fixed", "vhd-dynamic", "vhdx" or "e01"
};

// An image file that is a VHD, VHDX or E01 container opens as that container; its errors
// (unsupported kinds, refusal when elevated, structural faults) propagate.
OpenedContainer openContainerIfAny(const std::shared_ptr<ImageFile>& image) {
    std::unique_ptr<Container> container =
        openImageContainer(image->path(), segmentsOf(image), platform::isProcessElevated());
    if (!container) return {};
    std::string formatName = container->formatName();
    return {std::move(container), std::move(formatName)};
}

// The image the record was chosen with; a record made by hand opens its path now.
std::shared_ptr<ImageFile> imageOf(const DriveInfo& info) {
    return info.imageFile ? info.imageFile : std::make_shared<ImageFile>(info.devicePath);
}

// A raw image's record made by hand (not chosen by selectImageFileSource) reads its path plainly.
bool rawRecordByHand(const DriveInfo& info) {
    return !info.imageFile && (info.containerFormat.empty() || info.containerFormat == "raw");
}

}  // namespace

bool isImageFileSource(const DriveInfo& info) { return info.bus == "ImageFile"; }

DriveInfo selectImageFileSource(const std::filesystem::path& path) {
    DriveInfo info;
    info.imageFile = std::make_shared<ImageFile>(path);
    info.devicePath = core::absolutePathOrGiven(path);
    info.model = core::pathToUtf8(path.filename());
    info.bus = "ImageFile";
    info.size = info.imageFile->size();
    info.sectorSize = 512;
    info.mediaKind = MediaKind::unknown;
    info.containerFormat = "raw";

    auto container = openContainerIfAny(info.imageFile);
    if (container.source) {
        info.size = container.source->size();
        info.sectorSize = container.source->sectorSize();
        info.knownBadRegions = container.source->badRegions();
        info.containerFormat = container.formatName;
    }
    return info;
}

platform::FileHandle openImageFileSource(const DriveInfo& info) {
    if (!rawRecordByHand(info)) return imageOf(info)->descriptor();
    // Without blocking: a pipe under the name is refused, not waited on.
    platform::FileHandle file;
    const int error = platform::openForReading(info.devicePath, file);
    if (error == platform::notRegularFile) {
        throw ToolError("image file is not a regular file: " + core::pathToUtf8(info.devicePath));
    }
    if (error != 0) throw ToolError("cannot open image file: " + core::pathToUtf8(info.devicePath));
    return file;
}

std::unique_ptr<BlockSource> openCaptureSource(const DriveInfo& info) {
    if (isImageFileSource(info)) {
        if (rawRecordByHand(info)) {
            return std::make_unique<FileBlockSource>(openImageFileSource(info), info.sectorSize, info.size);
        }
        const std::shared_ptr<ImageFile> image = imageOf(info);
        auto container = openContainerIfAny(image);
        if (container.source) {
            if (container.source->size() != info.size || container.source->sectorSize() != info.sectorSize) {
                throw ToolError("image container geometry changed since source selection");
            }
            return std::move(container.source);
        }
        return std::make_unique<FileBlockSource>(image->descriptor(), info.sectorSize, info.size);
    }
    return std::make_unique<RawDiskReader>(info.devicePath, info.sectorSize, info.size, rawBlockTimeoutMs,
                                           rawSectorTimeoutMs);
}

}  // namespace ovl::sources
