#include "files/image_catalog_builder.h"

#include <memory>
#include <set>

#include "base/tool_error.h"
#include "core/control.h"
#include "files/volume_discovery.h"
#include "fs/file_layout.h"
#include "fs/filesystem_reader.h"
#include "fs/filesystem_registry.h"
#include "platform/page_memory.h"

namespace ovl::files {
namespace {

// One volume's walk: the catalog being filled, the directories already walked, so that an
// aliased or cyclic directory is not walked twice, and the bound of the catalog's text, if any.
struct CatalogWalk {
    ImageCatalog& catalog;
    std::uint32_t volume;
    fs::FilesystemReader& reader;
    std::string filesystemName;
    std::set<std::uint64_t> walkedDirectories;
    CatalogTextBound* bound = nullptr;
    bool tooLarge = false;  // the text passed its bound: the whole build stops
};

void markMetadataOnly(CatalogWalk& walk, std::size_t index, const std::string& message) {
    ImageCatalogEntry& entry = walk.catalog.entries[index];
    entry.state = fs::kLayoutMetadataOnly;
    entry.detail = message;
    walk.catalog.partial = true;
}

void measureRecoverability(CatalogWalk& walk, const fs::ImageFile& file, ImageCatalogEntry& entry) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (entry.kind == "directory") return;
    const fs::FileLayout layout = walk.reader.layout(file);
    entry.state = layout.state;
    entry.detail = layout.detail;
    for (const sources::BadRegion& gap : layout.gaps) {
        if (gap.length > entry.size - entry.missingBytes) throw ToolError("invalid catalog gap total");
        entry.missingBytes += gap.length;
    }
}

std::size_t addCatalogEntry(CatalogWalk& walk, const fs::ImageFile& file) {
    if (walk.catalog.entries.size() >= kMaxImageCatalogEntries) throw ToolError("image catalog entry limit exceeded");
    ImageCatalogEntry entry;
    entry.volume = walk.volume;
    entry.filesystem = walk.filesystemName;
    entry.path = file.path;
    entry.streamName = file.streamName;
    // A named stream of a directory is a copy of the directory record: it is still a stream, with
    // bytes of its own, and a "directory" row with a stream name would make the catalog unreadable.
    entry.kind = !file.streamName.empty() ? "stream" : file.directory ? "directory" : "file";
    entry.size = file.size;
    entry.state = fs::kLayoutIntact;
    try {
        measureRecoverability(walk, file, entry);
    } catch (const ToolError& e) {
        entry.state = fs::kLayoutMetadataOnly;
        entry.detail = e.what();
        entry.missingBytes = 0;
    }
    // A reader's own "metadata-only" verdict leaves the catalog just as incomplete; an entry with
    // no data by nature (a link, device, FIFO or socket) lacks nothing.
    if (entry.state == fs::kLayoutMetadataOnly && !file.dataless) walk.catalog.partial = true;
    if (walk.bound != nullptr) {
        walk.bound->bytes += imageCatalogEntryBytes(entry);
        if (walk.bound->bytes > kMaxImageCatalogBytes) {
            walk.tooLarge = true;
            throw ToolError(kImageCatalogTooLarge);
        }
    }
    walk.catalog.entries.push_back(std::move(entry));
    return walk.catalog.entries.size() - 1;
}

void walkCatalogDirectory(CatalogWalk& walk, const fs::ImageFile& file, std::uint32_t depth) {
    core::throwIfCancelledAtInterval("cataloging image files");
    if (depth > kMaxImageCatalogDepth) throw ToolError("image catalog depth exceeded");
    const std::size_t index = addCatalogEntry(walk, file);
    if (walk.catalog.entries[index].state == fs::kLayoutMetadataOnly) return;
    try {
        for (const fs::ImageFile& stream : walk.reader.namedStreams(file)) addCatalogEntry(walk, stream);
        if (!file.directory) return;
        if (!walk.walkedDirectories.insert(file.identity).second)
            throw ToolError("aliased or cyclic catalog directory");
        // One entry at a time: a directory deep down holds many long paths.
        walk.reader.forEachEntry(file,
                                 [&](const fs::ImageFile& child) { walkCatalogDirectory(walk, child, depth + 1); });
    } catch (const ToolError& e) {
        if (walk.tooLarge) throw;
        markMetadataOnly(walk, index, e.what());
    }
}

}  // namespace

void catalogVolume(ImageCatalog& catalog, std::uint32_t volume, fs::FilesystemReader& reader, CatalogTextBound* bound) {
    CatalogWalk walk{catalog, volume, reader, reader.filesystemName(), {}, bound};
    walkCatalogDirectory(walk, reader.resolve("/"), 0);
}

ImageCatalog buildImageCatalog(image::ImageSource& image, std::uint32_t sectorSize, const std::string& imageSha256,
                               bool textBound) {
    ImageCatalog catalog;
    catalog.imageSha256 = imageSha256;
    // Room for the most entries a catalog may hold, so that it never moves while it grows; only
    // the pages its entries use are ever touched.
    catalog.entries.reserve(kMaxImageCatalogEntries);
    platform::adviseHugePages(catalog.entries.data(), catalog.entries.capacity() * sizeof(ImageCatalogEntry));
    CatalogTextBound bound{imageCatalogHeaderBytes()};
    for (const volumes::ImageVolume& volume : discoverImageVolumes(image, sectorSize)) {
        const auto number = static_cast<std::uint32_t>(volume.number);
        try {
            const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volume);
            catalogVolume(catalog, number, *reader, textBound ? &bound : nullptr);
        } catch (const ToolError& e) {
            if (textBound && bound.bytes > kMaxImageCatalogBytes) throw;
            catalog.partial = true;
            catalog.issues.push_back({number, volume.filesystem, e.what()});
        }
    }
    return catalog;
}

}  // namespace ovl::files
