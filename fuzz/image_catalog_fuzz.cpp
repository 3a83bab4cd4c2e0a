// Any bytes as "image-files.tsv": parseImageCatalog returns a catalog or throws ToolError. An
// accepted catalog keeps its invariants, and writing it and parsing that again gives the same
// catalog (unless escaping makes the text too long to write). Scanning it in memory that has
// read every input before gives the same answer as fresh memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/tool_error.h"
#include "files/image_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static ovl::files::ImageCatalogScanMemory memory;
    std::string scanError;
    std::size_t scanned = 0;
    try {
        ovl::files::scanImageCatalog(
            text, [&scanned](const ovl::files::ImageCatalogRow&) { ++scanned; }, memory);
    } catch (const ovl::ToolError& e) {
        scanError = e.what();
    }
    ovl::files::ImageCatalog catalog;
    try {
        catalog = ovl::files::parseImageCatalog(text);
    } catch (const ovl::ToolError& e) {
        if (scanError != e.what()) std::abort();
        return 0;
    }
    if (!scanError.empty() || scanned != catalog.entries.size()) std::abort();
    for (const auto& entry : catalog.entries) {
        if (entry.missingBytes > entry.size || entry.volume < 1 || entry.volume > 256) std::abort();
    }
    if (catalog.entries.size() > ovl::files::kMaxImageCatalogEntries || (!catalog.partial && !catalog.issues.empty())) {
        std::abort();
    }
    std::string written;
    try {
        written = ovl::files::writeImageCatalog(catalog);
    } catch (const ovl::ToolError&) {
        return 0;  // literal bytes the writer escapes may grow the text past its limit
    }
    if (ovl::files::parseImageCatalog(written) != catalog) std::abort();
    return 0;
}
