#include "archive/path_containment.h"

#include <system_error>

#include "archive/archive_folder_check.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/path_resolution.h"

namespace ovl::archive {

bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path inner = platform::weaklyCanonicalPath(std::filesystem::absolute(path));
    const std::filesystem::path outer = platform::weaklyCanonicalPath(std::filesystem::absolute(folder));
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

std::filesystem::path enclosingArchiveFolder(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return {};
    std::filesystem::path at = platform::weaklyCanonicalPath(absolute, error);
    if (error) return {};
    for (;; at = at.parent_path()) {
        if (holdsArchive(at)) return at;
        if (at == at.root_path() || !at.has_relative_path()) return {};
    }
}

std::string outputInsideArchiveProblem(const std::filesystem::path& path, std::string_view option) {
    const std::filesystem::path enclosing = enclosingArchiveFolder(path);
    if (enclosing.empty()) return {};
    return std::string(option) + " " + core::pathToUtf8(path) + " lies inside the archive directory " +
           core::pathToUtf8(enclosing) + "; choose a folder outside it";
}

void refuseOutputInsideArchive(const std::filesystem::path& path, std::string_view option) {
    const std::string problem = outputInsideArchiveProblem(path, option);
    if (!problem.empty()) throw ToolError(problem);
}

}  // namespace ovl::archive
