// The catalog-files and index-image commands: the catalog of every file inside an archive's
// image, printed (catalog-files, the unelevated worker) or stored in the archive as
// "image-files.tsv" (index-image, which runs catalog-files as an unelevated child).
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "catalog-files <archive-dir>" (save false) or "index-image <archive-dir>" (save true);
// returns 0, a partial catalog included. Failures throw ToolError.
int cmdCatalogFiles(const Args& args, bool save);

// "catalog-worker <archive-dir>": the catalog step of a capture, run by the capture as its
// unelevated child once it has written and hashed every chunk file; prints what catalog-files
// prints without hashing the chunk files again. Failures throw ToolError.
int cmdCatalogWorker(const Args& args);

}  // namespace ovl::commands
