// Storing an archive's image catalog and reading it back: the catalog is made by the program's
// own "catalog-files" run as an unelevated child (filesystem parsing of an untrusted image never
// runs with root's rights), and is trusted on reading only when "MANIFEST.sha256" vouches for it
// and it names the archive's image.
#pragma once

#include <filesystem>
#include <functional>

#include "archive/checksum_guard.h"
#include "archive/checksum_list.h"
#include "files/image_catalog.h"

namespace ovl::files {

// The marker a capture leaves when its catalog step failed.
inline constexpr const char* kImageCatalogUnavailableName = "image-catalog-unavailable.txt";

// Runs `executable` catalog-files on the archive, checks its output and stores it byte for byte
// as "image-files.tsv", removes the marker and rebuilds "MANIFEST.sha256": without a guard for
// a caller that has just written every file itself (which may pass the digests its own last
// build computed, so that unchanged files are not hashed again, and whose worker is
// catalog-worker, which does not hash the chunk files again), through the guard otherwise.
// Throws ToolError; a failure before the catalog is stored leaves the previous one untouched.
ImageCatalog saveImageCatalog(const std::filesystem::path& archiveDirectory, const std::filesystem::path& executable,
                              const archive::ChecksumGuard* guard = nullptr,
                              archive::ChecksumListDigests* digests = nullptr);

// The stored catalog; throws ToolError for every failure, a missing file included.
ImageCatalog loadImageCatalog(const std::filesystem::path& archiveDirectory);
// The same, handing each entry to `visit` instead of keeping it (see scanImageCatalog), read in
// the caller's memory, which a reader of many catalogs keeps from one to the next.
ImageCatalogSummary scanStoredImageCatalog(const std::filesystem::path& archiveDirectory,
                                           const std::function<void(const ImageCatalogRow&)>& visit,
                                           ImageCatalogScanMemory& memory);

}  // namespace ovl::files
