#include "commands/catalog_files.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/archive_folder_check.h"
#include "archive/archive_guides.h"
#include "archive/listed_files_check.h"
#include "base/tool_error.h"
#include "core/console_output.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "image/archive_image_source.h"
#include "files/image_catalog.h"
#include "files/image_catalog_builder.h"
#include "files/image_catalog_store.h"
#include "platform/elevation.h"

namespace ovl {
namespace {

void emitCatalogEvents(const files::ImageCatalog& catalog, const char* command) {
    for (const files::ImageCatalogEntry& entry : catalog.entries) {
        std::string e = beginEvent("catalog-file");
        appendIntField(e, "volume", static_cast<std::int32_t>(entry.volume));
        appendStringField(e, "filesystem", entry.filesystem);
        appendStringField(e, "path", entry.path);
        appendStringField(e, "stream_name", entry.streamName);
        appendStringField(e, "kind", entry.kind);
        appendUnsignedField(e, "size", entry.size);
        appendStringField(e, "state", entry.state);
        appendUnsignedField(e, "missing_bytes", entry.missingBytes);
        appendStringField(e, "detail", entry.detail);
        emitEvent(e);
    }
    for (const files::ImageCatalogIssue& issue : catalog.issues) {
        std::string e = beginEvent("catalog-issue");
        appendIntField(e, "volume", static_cast<std::int32_t>(issue.volume));
        appendStringField(e, "filesystem", issue.filesystem);
        appendStringField(e, "detail", issue.detail);
        emitEvent(e);
    }
    std::string e = beginEvent("result");
    appendCStringField(e, "cmd", command);
    appendUnsignedField(e, "entries", catalog.entries.size());
    appendBoolField(e, "partial", catalog.partial);
    emitEvent(e);
}

// An existing archive is changed only when every file its list names, apart from the two this
// command replaces, still holds its listed bytes; then the list is rebuilt through the guard.
files::ImageCatalog storeCatalog(const std::filesystem::path& archive) {
    requireArchiveFolder(archive);
    requireListedFilesUnchanged(archive, [](std::string_view listed) {
        return listed == files::kImageCatalogFileName || listed == files::kImageCatalogUnavailableName;
    });
    const ChecksumGuard guard = preflightSurvivalDocuments(archive);
    return files::saveImageCatalog(archive, executableDirectory() / "ostrandvale-cli", &guard);
}

files::ImageCatalog buildCatalog(const std::filesystem::path& archive, bool chunksHashed) {
    // Filesystem parsing of untrusted images never runs with root's rights.
    if (platform::isProcessElevated()) throw ToolError("filesystem cataloging must run unelevated");
    image::ArchiveImageSource source(archive);
    if (chunksHashed) source.trustChunkDigests();
    return files::buildImageCatalog(source, source.manifest().source_drive.sector_size,
                                    source.manifest().integrity.raw_image_sha256);
}

}  // namespace

int cmdCatalogFiles(const Args& args, bool save) {
    if (args.size() != 3) throw ToolError("catalog-files and index-image require one archive directory");
    const std::filesystem::path archive = pathFromUtf8(args[2]);
    const files::ImageCatalog catalog = save ? storeCatalog(archive) : buildCatalog(archive, false);
    if (porcelainMode()) {
        emitCatalogEvents(catalog, save ? "index-image" : "catalog-files");
    } else if (save) {
        writeStandardOutput("Cataloged " + std::to_string(catalog.entries.size()) + " entries" +
                            (catalog.partial ? " (some metadata unavailable)" : "") + "\n");
    } else {
        writeStandardOutput(files::writeImageCatalog(catalog));
    }
    return 0;
}

int cmdCatalogWorker(const Args& args) {
    if (args.size() != 3) throw ToolError("catalog-worker requires one archive directory");
    writeStandardOutput(files::writeImageCatalog(buildCatalog(pathFromUtf8(args[2]), true)));
    return 0;
}

}  // namespace ovl
