// Building the catalog of an image's files with the filesystem readers: a depth-first walk of
// every volume that never stops for one damaged file or folder (it stays listed as
// "metadata-only" with the error) and turns a volume that cannot be walked into an issue.
#pragma once

#include <cstdint>
#include <string>

#include "files/image_catalog.h"
#include "fs/filesystem_reader.h"
#include "image/image_source.h"

namespace ovl::files {

inline constexpr std::uint32_t kMaxImageCatalogDepth = 64;

// Appends the entries of one open volume, its root first, in depth-first pre-order (each entry
// followed by its named streams). Throws only what stops the whole volume: a cancel request, or
// a failure to add the root itself.
void catalogVolume(ImageCatalog& catalog, std::uint32_t volume, fs::FilesystemReader& reader);

// Every volume of the image, each that cannot be walked as an issue. Fails only for a cancel request and for a failure
// of volume discovery.
ImageCatalog buildImageCatalog(image::ImageSource& image, std::uint32_t sectorSize, const std::string& imageSha256);

}  // namespace ovl::files
