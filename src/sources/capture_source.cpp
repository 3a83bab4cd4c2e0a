#include "sources/capture_source.h"

#include <string>
#include <system_error>

#include "base/tool_error.h"
#include "core/paths.h"
#include "sources/container_detection.h"
#include "sources/file_block_source.h"
#include "sources/raw_disk_reader.h"

namespace ovl::sources {
namespace {

// An image file opened as a container (VHD, VHDX, E01): its logical disk and format name.
struct OpenedContainer {
    std::unique_ptr<BlockSource> source;  // null when the file is a raw image
    std::string formatName;               // "vhd-fixed", "vhd-dynamic", "vhdx" or "e01"
};

// An image file that is a VHD, VHDX or E01 container opens as that container; its errors
// (unsupported kinds, refusal when elevated, structural faults) propagate. A file that is gone
// since its selection is left to the raw source, which names it ("cannot open image file: ").
OpenedContainer openContainerIfAny(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    std::unique_ptr<Container> container = openImageContainer(path);
    if (!container) return {};
    std::string formatName = container->formatName();
    return {std::move(container), std::move(formatName)};
}

}  // namespace

bool isImageFileSource(const DriveInfo& info) { return info.bus == "ImageFile"; }

DriveInfo selectImageFileSource(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::is_regular_file(status)) {
        // Something that exists but is not an image file is named for what it is, so that the
        // user does not go looking for a file that is right there.
        if (std::filesystem::is_directory(status)) {
            throw ToolError("image file is a directory: " + core::pathToUtf8(path));
        }
        if (std::filesystem::is_block_file(status)) {
            throw ToolError("image file is a block device, not a regular file: " + core::pathToUtf8(path) +
                            "; capture a drive with --drive (list-drives shows its number)");
        }
        if (std::filesystem::exists(status)) {
            throw ToolError("image file is not a regular file: " + core::pathToUtf8(path));
        }
        throw ToolError("image file not found: " + core::pathToUtf8(path));
    }
    const std::uintmax_t length = std::filesystem::file_size(path, ec);
    if (ec || length == 0) throw ToolError("image file is empty or unreadable: " + core::pathToUtf8(path));

    DriveInfo info;
    info.devicePath = core::absolutePathOrGiven(path);
    info.model = core::pathToUtf8(path.filename());
    info.bus = "ImageFile";
    info.size = length;
    info.sectorSize = 512;
    info.mediaKind = MediaKind::unknown;
    info.containerFormat = "raw";

    auto container = openContainerIfAny(info.devicePath);
    if (container.source) {
        info.size = container.source->size();
        info.sectorSize = container.source->sectorSize();
        info.knownBadRegions = container.source->badRegions();
        info.containerFormat = container.formatName;
    }
    return info;
}

std::unique_ptr<BlockSource> openCaptureSource(const DriveInfo& info) {
    if (isImageFileSource(info)) {
        auto container = openContainerIfAny(info.devicePath);
        if (container.source) {
            if (container.source->size() != info.size || container.source->sectorSize() != info.sectorSize) {
                throw ToolError("image container geometry changed since source selection");
            }
            return std::move(container.source);
        }
        return std::make_unique<FileBlockSource>(info.devicePath, info.sectorSize, info.size);
    }
    return std::make_unique<RawDiskReader>(info.devicePath, info.sectorSize, info.size, rawBlockTimeoutMs,
                                           rawSectorTimeoutMs);
}

}  // namespace ovl::sources
