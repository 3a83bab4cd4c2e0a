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

// How much of the catalog's text its entries take, for a build whose catalog is written as text:
// such a build stops with the writer's "image catalog exceeds 32 MiB" as soon as its entries pass
// kMaxImageCatalogBytes, instead of walking on to a catalog that can never be written.
struct CatalogTextBound {
    std::size_t bytes = 0;  // the header and the entries so far
};

// Appends the entries of one open volume, its root first, in depth-first pre-order (each entry
// followed by its named streams). Throws only what stops the whole volume: a cancel request, a
// failure to add the root itself, or the text passing its bound (`bound`, when given).
void catalogVolume(ImageCatalog& catalog, std::uint32_t volume, fs::FilesystemReader& reader,
                   CatalogTextBound* bound = nullptr);

// Every volume of the image, each that cannot be walked as an issue. Fails only for a cancel
// request, for a failure of volume discovery, and, with `textBound`, for a catalog whose text
// passes kMaxImageCatalogBytes ("image catalog exceeds 32 MiB").
ImageCatalog buildImageCatalog(image::ImageSource& image, std::uint32_t sectorSize, const std::string& imageSha256,
                               bool textBound = false);

}  // namespace ovl::files
