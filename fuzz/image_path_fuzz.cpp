// Any bytes as a path inside an image volume: normalizeImagePath returns it unchanged (the root
// as the empty path) or throws ToolError, and every component of an accepted path is a safe
// entry name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/tool_error.h"
#include "fs/entry_name.h"
#include "fs/image_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    try {
        const std::string accepted = ovl::fs::normalizeImagePath(path);
        if (path.empty() || path == "/") {
            if (!accepted.empty()) std::abort();
            return 0;
        }
        if (accepted != path) std::abort();
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = accepted.find('/', start);
            if (!ovl::fs::isSafeEntryName(std::string_view(accepted).substr(start, slash - start))) std::abort();
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
