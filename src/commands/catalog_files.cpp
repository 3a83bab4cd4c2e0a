#include "commands/catalog_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "archive/archive_folder_check.h"
#include "archive/archive_folder_lock.h"
#include "archive/archive_guides.h"
#include "archive/archive_own_files.h"
#include "archive/bounded_file.h"
#include "archive/file_snapshot.h"
#include "archive/listed_files_check.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "files/image_catalog.h"
#include "files/image_catalog_builder.h"
#include "files/image_catalog_store.h"
#include "image/archive_image_source.h"
#include "platform/errors.h"

namespace ovl::commands {
namespace {

void emitCatalogEvents(const files::ImageCatalog& catalog, const char* command) {
    for (const files::ImageCatalogEntry& entry : catalog.entries) {
        std::string e = core::beginEvent("catalog-file");
        core::appendIntField(e, "volume", static_cast<std::int32_t>(entry.volume));
        core::appendStringField(e, "filesystem", entry.filesystem);
        core::appendStringField(e, "path", entry.path);
        core::appendStringField(e, "stream_name", entry.streamName);
        core::appendStringField(e, "kind", entry.kind);
        core::appendUnsignedField(e, "size", entry.size);
        core::appendStringField(e, "state", entry.state);
        core::appendUnsignedField(e, "missing_bytes", entry.missingBytes);
        core::appendStringField(e, "detail", entry.detail);
        core::emitEvent(e);
    }
    for (const files::ImageCatalogIssue& issue : catalog.issues) {
        std::string e = core::beginEvent("catalog-issue");
        core::appendIntField(e, "volume", static_cast<std::int32_t>(issue.volume));
        core::appendStringField(e, "filesystem", issue.filesystem);
        core::appendStringField(e, "detail", issue.detail);
        core::emitEvent(e);
    }
    std::string e = core::beginEvent("result");
    core::appendCStringField(e, "cmd", command);
    core::appendUnsignedField(e, "entries", catalog.entries.size());
    core::appendBoolField(e, "partial", catalog.partial);
    core::emitEvent(e);
}

// Puts back each file whose bytes differ from its snapshot (or that came or went since), so that
// a run that stopped before its list was written leaves the files the list names as they were.
// What cannot be put back is logged; the run's own failure is the one reported.
void putBackChanged(const std::array<archive::FileSnapshot, 2>& snapshots) {
    for (const archive::FileSnapshot& kept : snapshots) {
        try {
            // Read no further than the kept bytes: a larger file is no longer the one kept.
            std::string now;
            int error = 0;
            const archive::BoundedReadStatus read = archive::readFileBounded(kept.path, kept.bytes.size(), now, error);
            const bool same = kept.existed
                                  ? read == archive::BoundedReadStatus::ok &&
                                        std::equal(now.begin(), now.end(), kept.bytes.begin(), kept.bytes.end())
                                  : read == archive::BoundedReadStatus::cannotOpen && platform::isNotFoundError(error);
            if (!same) kept.restore();
        } catch (const std::exception& e) {
            core::logError("could not put back " + core::pathToUtf8(kept.path) + ": " + e.what());
        }
    }
}

// An existing archive is changed only when every file its list names, apart from the two this
// command replaces, still holds its listed bytes, and when the rebuilt list need leave out no
// file of another account's; then the list is rebuilt through the guard. The catalog and its
// marker change together with the list or not at all.
files::ImageCatalog storeCatalog(const std::filesystem::path& archive) {
    archive::requireArchiveFolder(archive);
    const archive::ArchiveFolderLock held(archive);
    archive::requireListedFilesUnchanged(archive, [](std::string_view listed) {
        return listed == files::kImageCatalogFileName || listed == files::kImageCatalogUnavailableName;
    });
    archive::refuseForeignFiles(archive);
    const core::ArchiveOwnershipScope ownership(archive);
    const archive::ChecksumGuard guard = archive::preflightSurvivalDocuments(archive);
    // The catalog is taken at its word: the copy kept is one of the door's file, so that a put
    // back writes nothing another account renamed in.
    const std::array<archive::FileSnapshot, 2> snapshots = {
        archive::snapshotOwnFile(archive, files::kImageCatalogFileName, files::kMaxImageCatalogBytes),
        archive::snapshotFileBytes(archive / files::kImageCatalogUnavailableName)};
    try {
        return files::saveImageCatalog(archive, core::executableDirectory() / "ostrandvale-cli", &guard);
    } catch (...) {
        const std::exception_ptr stopped = std::current_exception();
        putBackChanged(snapshots);
        std::rethrow_exception(stopped);
    }
}

// `asText`: the catalog is written as image-files.tsv, so its build stops once the text could
// no longer be written.
files::ImageCatalog buildCatalog(const std::filesystem::path& archive, bool chunksHashed, bool asText) {
    image::ArchiveImageSource source(archive);
    if (chunksHashed) source.trustChunkDigests();
    files::ImageCatalog catalog = files::buildImageCatalog(source, source.manifest().source_drive.sector_size,
                                                           source.manifest().integrity.raw_image_sha256, asText);
    // The walk was served frames before they were decoded whole: the catalog stands only if
    // every one of them is complete.
    if (chunksHashed) source.requireServedFramesComplete();
    return catalog;
}

}  // namespace

int cmdCatalogFiles(const Args& args, bool save) {
    requireOneArchiveFolder(args, "catalog-files and index-image require one archive directory");
    const std::filesystem::path archive = folderArgument(args[2]);
    const files::ImageCatalog catalog =
        save ? storeCatalog(archive) : buildCatalog(archive, false, !core::porcelainMode());
    if (core::porcelainMode()) {
        emitCatalogEvents(catalog, save ? "index-image" : "catalog-files");
    } else if (save) {
        core::writeStandardOutput("Cataloged " + std::to_string(catalog.entries.size()) + " entries" +
                                  (catalog.partial ? " (some metadata unavailable)" : "") + "\n");
    } else {
        core::writeStandardOutput(files::writeImageCatalog(catalog));
    }
    return 0;
}

int cmdCatalogWorker(const Args& args) {
    if (args.size() != 3) throw ToolError("catalog-worker requires one archive directory");
    core::writeStandardOutput(files::writeImageCatalog(buildCatalog(folderArgument(args[2]), true, true)));
    return 0;
}

}  // namespace ovl::commands
