#include "fs/path_walk.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/tool_error.h"
#include "fs/image_path.h"

namespace ovl::fs {

ImageFile walkImagePath(FilesystemReader& reader, const ImageFile& root, const std::string& path,
                        std::string_view notFound) {
    const std::string normal = normalizeImagePath(path);
    ImageFile current = root;
    std::size_t components = 0;
    for (std::size_t start = 0; !normal.empty();) {
        const std::size_t slash = normal.find('/', start);
        const std::string prefix = normal.substr(0, slash);
        if (++components > kMaxPathComponents) throw ToolError("filesystem path is too deep");
        std::vector<ImageFile> entries = reader.list(current);
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const ImageFile& entry) { return entry.path == prefix; });
        if (found == entries.end()) {
            throw ToolError(std::string(notFound) + prefix);
        }
        current = std::move(*found);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return current;
}

}  // namespace ovl::fs
