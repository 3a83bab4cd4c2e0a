#include "commands/browse.h"

#include <cstdio>
#include <optional>

#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "base/tool_error.h"
#include "image/archive_image_source.h"
#include "image/filesystem_registry.h"
#include "image/image_path.h"
#include "image/volume_discovery.h"
#include "platform/elevation.h"

namespace ovl {
namespace {

constexpr std::uint64_t kMaxVolumeNumber = 256;

struct BrowseRequest {
    std::optional<std::int32_t> volume;
    std::optional<std::string> path;
};

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

BrowseRequest parseBrowseOptions(const Args& args) {
    BrowseRequest request;
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (argEquals(args[i], "--volume")) {
            const std::uint64_t number = parseUnsignedOption(i, args);
            if (number < 1 || number > kMaxVolumeNumber) throw ToolError("volume number must be between 1 and 256");
            request.volume = static_cast<std::int32_t>(number);
        } else if (argEquals(args[i], "--path")) {
            request.path = requireOptionValue(i, args);
        } else {
            throw ToolError("unknown argument: " + args[i]);
        }
    }
    if (request.path && !request.volume) throw ToolError("select --volume N and --path (use / for the root)");
    return request;
}

void showVolumes(const std::vector<image::ImageVolume>& volumes) {
    for (const image::ImageVolume& volume : volumes) {
        if (porcelainMode()) {
            std::string e = beginEvent("image-volume");
            appendIntField(e, "number", volume.number);
            appendUnsignedField(e, "offset", volume.offset);
            appendUnsignedField(e, "length", volume.length);
            appendStringField(e, "filesystem", volume.filesystem);
            emitEvent(e);
        } else {
            writeOut(std::to_string(volume.number) + "  " + volume.filesystem + "  " + formatByteSize(volume.length) +
                     "\n");
        }
    }
}

void showEntries(const std::vector<image::ImageFile>& entries) {
    for (const image::ImageFile& entry : entries) {
        if (porcelainMode()) {
            std::string e = beginEvent("image-file");
            appendStringField(e, "path", entry.path);
            appendBoolField(e, "directory", entry.directory);
            appendUnsignedField(e, "size", entry.size);
            appendStringField(e, "unsupported_reason", entry.unsupportedReason);
            appendUnsignedField(e, "named_streams", entry.namedStreamCount);
            emitEvent(e);
            continue;
        }
        std::string line = (entry.directory ? "DIR   " : "FILE  ") + entry.path + "  " + std::to_string(entry.size);
        if (entry.namedStreamCount > 0) line += "  [" + std::to_string(entry.namedStreamCount) + " named streams]";
        if (!entry.unsupportedReason.empty()) line += "  [" + entry.unsupportedReason + "]";
        writeOut(line + "\n");
    }
}

void browseVolume(image::ImageSource& source, const std::vector<image::ImageVolume>& volumes, std::int32_t number,
                  const std::string& path) {
    const image::ImageVolume* volume = nullptr;
    for (const image::ImageVolume& v : volumes) {
        if (v.number == number) volume = &v;
    }
    if (volume == nullptr) throw ToolError("volume number not found; run browse without --volume to list volumes");
    if (!image::hasFilesystemReader(volume->filesystem)) {
        throw ToolError(volume->filesystem + "; use whole-image extract or mounting for this volume");
    }
    const std::unique_ptr<image::FilesystemReader> reader = image::openVolumeReader(source, *volume);
    const std::string note = reader->browseNote();
    if (!note.empty()) logInfo(note);
    showEntries(reader->list(reader->resolve(path)));
}

}  // namespace

int cmdBrowse(const Args& args) {
    if (args.size() < 3) throw ToolError("browse requires <archive-dir>");
    // Filesystem parsing of untrusted images never runs with root's rights.
    if (platform::isProcessElevated()) {
        throw ToolError("browse and extract-files must run from a terminal without administrator or root privileges");
    }
    const BrowseRequest request = parseBrowseOptions(args);
    const std::string path = image::normalizeImagePath(request.path.value_or("/"));

    image::ArchiveImageSource source(pathFromUtf8(args[2]));
    const std::vector<image::ImageVolume> volumes =
        image::discoverImageVolumes(source, source.manifest().source_drive.sector_size);
    if (!request.volume) {
        showVolumes(volumes);
    } else {
        browseVolume(source, volumes, *request.volume, path);
    }
    return 0;
}

}  // namespace ovl
