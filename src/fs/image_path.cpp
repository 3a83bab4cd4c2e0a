/*
 * Screens a caller's image path: the shared check settles the root, slash and length rules before
 * it tests the components.
 */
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
    if (!areSafeEntryNames(path)) throw ToolError("unsafe image path");
    return false;
}

}  // namespace

std::string normalizeImagePath(std::string_view path) {
    if (checkImagePath(path)) return {};
    return std::string(path);
}

// Of the two root spellings only the empty one counts as normal, because "/" is rewritten to an
// empty string.
bool isNormalImagePath(std::string_view path) { return !checkImagePath(path) || path.empty(); }

}  // namespace ovl::fs
