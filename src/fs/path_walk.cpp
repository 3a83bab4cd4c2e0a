/*
 * Resolves a path by listing one directory per component, starting at the root entry, and supplies
 * the default wording of the errors. An empty normalized path resolves to the root itself.
 */
#include "fs/path_walk.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/tool_error.h"
#include "fs/filesystem_reader.h"
#include "fs/image_path.h"

namespace ovl::fs {

ImageFile FilesystemReader::resolve(const std::string& path) {
    const std::string normal = normalizeImagePath(path);
    ImageFile current = rootEntry();
    std::size_t components = 0;
    for (std::size_t start = 0; !normal.empty();) {
        const std::size_t slash = normal.find('/', start);
        // Lookups use the path from the root, not the bare name: "a/b/c" is looked up as "a",
        // "a/b" and "a/b/c".
        const std::string prefix = normal.substr(0, slash);
        if (++components > kMaxPathComponents) throw ToolError(pathTooDeep());
        // Each reader's listing of a file fails in its own words, some of which read as damage.
        if (!current.directory) throw ToolError(std::string(kPathNotDirectory) + normal.substr(0, start - 1));
        std::optional<ImageFile> found = findChild(current, prefix);
        if (!found) throw ToolError(pathNotFound(normal, prefix));
        current = std::move(*found);
        // Must come before the addition below, as npos + 1 wraps to 0 and would restart the walk.
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return current;
}

std::optional<ImageFile> FilesystemReader::findChild(const ImageFile& directory, const std::string& path) {
    std::vector<ImageFile> entries = list(directory);
    // The comparison is exact, so case matters here; the first match wins.
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const ImageFile& entry) { return entry.path == path; });
    if (found == entries.end()) return std::nullopt;
    return std::move(*found);
}

std::string FilesystemReader::pathNotFound(const std::string&, const std::string& prefix) {
    return std::string(kPathNotFound) + prefix;
}

std::string FilesystemReader::pathTooDeep() { return "filesystem path is too deep"; }

}  // namespace ovl::fs
