#include "fs/image_path.h"

#include "base/tool_error.h"
#include "fs/entry_name.h"

namespace ovl::fs {

namespace {

// True for the root ("" or "/"); throws for a path normalizeImagePath refuses.
bool checkImagePath(std::string_view path) {
    if (path.empty() || path == "/") return true;
    if (path.front() == '/' || path.back() == '/' || path.size() > kMaxImagePathBytes) {
        throw ToolError("use a relative image path, or / for the root");
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!isSafeEntryName(component)) throw ToolError("unsafe image path");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace

std::string normalizeImagePath(std::string_view path) {
    if (checkImagePath(path)) return {};
    return std::string(path);
}

bool isNormalImagePath(std::string_view path) { return !checkImagePath(path) || path.empty(); }

}  // namespace ovl::fs
