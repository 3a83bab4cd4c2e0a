#include "files/image_catalog_store.h"

#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_folder_lock.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list.h"
#include "archive/checksum_lookup.h"
#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/child_process.h"
#include "core/paths.h"
#include "core/status_or_throw.h"
#include "core/written_files.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"

namespace ovl::files {

namespace {

void requireSameImage(const std::string& imageSha256, const std::filesystem::path& archiveDirectory,
                      const char* message) {
    if (imageSha256 != archive::readManifest(archiveDirectory).integrity.raw_image_sha256) throw ToolError(message);
}

// The text of the stored catalog, read into the memory, once "MANIFEST.sha256" vouches for it.
std::string_view readTrustedCatalogText(const std::filesystem::path& archiveDirectory, ImageCatalogScanMemory& memory) {
    const std::filesystem::path file = archiveDirectory / kImageCatalogFileName;
    const platform::FileStatus status = core::statusOrThrow(file);
    if (status.kind != platform::FileStatus::Kind::regular) throw ToolError("invalid image catalog file");
    if (status.size > kMaxImageCatalogBytes) throw ToolError("invalid image catalog file");

    int readError = 0;
    if (archive::readOwnFileBounded(archiveDirectory, kImageCatalogFileName, kMaxImageCatalogBytes, memory.text,
                                    memory.textLength, readError) != archive::BoundedReadStatus::ok) {
        throw ToolError("cannot read bounded image catalog");
    }
    const std::string_view text(reinterpret_cast<const char*>(memory.text.get()), memory.textLength);
    std::string reason;
    if (!archive::checkStoredChecksum(archiveDirectory, std::filesystem::path(kImageCatalogFileName), text.data(),
                                      text.size(), reason)) {
        throw ToolError("untrusted image catalog: " + reason);
    }
    return text;
}

}  // namespace

ImageCatalog saveImageCatalog(const std::filesystem::path& archiveDirectory, const std::filesystem::path& executable,
                              const archive::ChecksumGuard* guard, archive::ChecksumListDigests* digests) {
    core::ProcessOptions options;
    options.captureOutput = true;
    options.mergeStderr = false;
    options.dropElevation = true;
    options.ownProgram = true;
    options.outputLimit = kMaxImageCatalogBytes;
    options.cancellable = true;
    options.pollIntervalMs = 200;
    options.killWaitMs = 5000;
    // A child without root's rights may not pass the folders above the archive (root's home, a
    // private 0700 folder): it is handed the archive open. Any other child gets the folder's
    // absolute path: no child starts in the caller's working folder.
    const core::ChildFolder folder(archiveDirectory, options);
    // The caller holds the folder for its run: the child, which checks the folder again, counts
    // that lock as its own instead of taking it for a capture at work.
    archive::handFolderLockToChild(archiveDirectory, options);
    // A caller without a guard has just written and hashed every chunk file: its worker does not
    // hash them again.
    const core::ProcessResult child = core::runChildProcess(
        executable, {guard != nullptr ? "catalog-files" : "catalog-worker", core::pathToUtf8(folder.path())}, options);
    if (child.exitCode != 0) {
        throw ToolError("unelevated image catalog worker failed (exit " + std::to_string(child.exitCode) + ")");
    }
    ImageCatalog catalog = parseImageCatalog(child.output);
    requireSameImage(catalog.imageSha256, archiveDirectory, "catalog worker returned the wrong image identity");

    core::writeStringAtomically(archiveDirectory / kImageCatalogFileName, child.output, "image file catalog");
    platform::removeFile(archiveDirectory / kImageCatalogUnavailableName);
    core::forgetWrittenFile(archiveDirectory / kImageCatalogUnavailableName);
    if (guard != nullptr) {
        archive::replaceChecksumList(archiveDirectory, *guard);
    } else {
        archive::buildChecksumListUnguarded(archiveDirectory, digests);
    }
    return catalog;
}

ImageCatalog loadImageCatalog(const std::filesystem::path& archiveDirectory) {
    ImageCatalogScanMemory memory;
    ImageCatalog catalog = parseImageCatalog(readTrustedCatalogText(archiveDirectory, memory));
    requireSameImage(catalog.imageSha256, archiveDirectory, "image catalog belongs to another image");
    return catalog;
}

ImageCatalogSummary scanStoredImageCatalog(const std::filesystem::path& archiveDirectory,
                                           const std::function<void(const ImageCatalogRow&)>& visit,
                                           ImageCatalogScanMemory& memory) {
    ImageCatalogSummary summary = scanImageCatalog(readTrustedCatalogText(archiveDirectory, memory), visit, memory);
    requireSameImage(summary.imageSha256, archiveDirectory, "image catalog belongs to another image");
    return summary;
}

}  // namespace ovl::files
