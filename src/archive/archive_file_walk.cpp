#include "archive/archive_file_walk.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "archive/archive_path_order.h"
#include "core/atomic_file.h"
#include "base/tool_error.h"

namespace ovl::archive {
namespace {

bool isGone(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace

bool staysInside(const std::filesystem::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    for (const auto& part : relative) {
        if (part == "..") return false;
    }
    return true;
}

std::vector<ArchiveFile> listArchiveFiles(const std::filesystem::path& archiveDir,
                                          std::initializer_list<std::string_view> excludedRootNames) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(archiveDir, error);
    if (error)
        throw std::filesystem::filesystem_error("recursive_directory_iterator::recursive_directory_iterator",
                                                archiveDir, error);
    const std::filesystem::path base = std::filesystem::canonical(archiveDir);

    std::vector<std::string> names;
    std::vector<ArchiveFile> found;
    std::unordered_set<std::string> seen;
    for (; walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        if (error) break;
        const std::filesystem::directory_entry& entry = *walk;
        const std::filesystem::file_status status = entry.status(error);
        if (error) {
            if (isGone(error)) {
                error.clear();
                continue;
            }
            throw std::filesystem::filesystem_error("directory_entry::status", entry.path(), error);
        }
        if (!std::filesystem::is_regular_file(status)) continue;
        if (core::isAtomicTemporaryName(entry.path().filename().native())) continue;

        const std::string entryText = entry.path().lexically_relative(archiveDir).generic_string();
        std::filesystem::path canonical = std::filesystem::canonical(entry.path(), error);
        if (error) {
            if (isGone(error)) {
                error.clear();
                continue;
            }
            throw std::filesystem::filesystem_error("canonical", entry.path(), error);
        }
        const std::filesystem::path relative = canonical.lexically_relative(base);
        if (!staysInside(relative)) {
            throw ToolError("unsafe archive entry: " + entryText +
                            " is a link that leads outside the archive directory");
        }
        std::string text = relative.generic_string();
        if (text.find_first_of("\r\n") != std::string::npos) {
            throw ToolError("cannot list a file whose name holds a line break: " + entryText);
        }
        if (std::find(excludedRootNames.begin(), excludedRootNames.end(), text) != excludedRootNames.end()) continue;
        if (!seen.insert(text).second) continue;
        names.push_back(text);
        found.push_back({std::move(canonical), std::move(text)});
    }
    if (error) throw std::filesystem::filesystem_error("recursive_directory_iterator::operator++", archiveDir, error);

    std::vector<ArchiveFile> ordered;
    ordered.reserve(found.size());
    for (std::size_t index : pathOrderPermutation(names)) ordered.push_back(std::move(found[index]));
    return ordered;
}

}  // namespace ovl::archive
