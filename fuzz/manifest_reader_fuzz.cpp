// Any bytes as "manifest.toml": the reader returns a record or throws ToolError, and a record it
// returns renders to text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/manifest_reader.h"
#include "archive/manifest_writer.h"
#include "base/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ovl::archive::ArchiveManifest manifest;
    try {
        manifest = ovl::archive::parseManifest(text);
    } catch (const ovl::ToolError&) {
        return 0;
    }
    const std::string rendered = ovl::archive::renderManifest(manifest);
    const ovl::archive::ArchiveManifest back = ovl::archive::parseManifest(rendered);
    if (ovl::archive::renderManifest(back) != rendered) std::abort();
    return 0;
}
