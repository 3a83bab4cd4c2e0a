// The catalog-files and index-image commands: the catalog of every file inside an archive's
// image, printed (catalog-files, the unelevated worker) or stored in the archive as
// "image-files.tsv" (index-image, which runs catalog-files as an unelevated child).
#pragma once

#include "commands/options.h"

namespace ovl {

// "catalog-files <archive-dir>" (save false) or "index-image <archive-dir>" (save true);
// returns 0, a partial catalog included. Failures throw ToolError.
int cmdCatalogFiles(const Args& args, bool save);

}  // namespace ovl
