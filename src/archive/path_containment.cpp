/*
 * Resolves both paths and compares them component by component, not as strings, so /a/bc is not
 * taken to lie within /a/b.
 */
#include "archive/path_containment.h"

#include "platform/path_resolution.h"

namespace ovl::archive {

bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Both paths go through the same two steps, so a relative path and an absolute one to the same
    // place compare equal.
    const std::filesystem::path inner = platform::weaklyCanonicalPath(std::filesystem::absolute(path));
    const std::filesystem::path outer = platform::weaklyCanonicalPath(std::filesystem::absolute(folder));
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue;  // a trailing separator
        // A path that runs out of components first is above the folder: /a/b against the folder
        // /a/b/c gives false. Equal paths pass every comparison and give true.
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

}  // namespace ovl::archive
