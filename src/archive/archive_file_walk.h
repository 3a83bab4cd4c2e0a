// The files an archive's checksum lists cover: every regular file (links followed) found by a
// recursive walk of the archive directory, named by its canonical path relative to the
// archive, without a few root-level names and without leftover temporaries of the atomic
// writer. Links to directories are not descended into.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::archive {

struct ArchiveFile {
    std::filesystem::path path;  // the file to read (canonical)
    std::string relative;        // archive-relative, '/' between components
};

// The files in the order of archive_path_order.h, each once (two links to one file give one
// entry). `excludedRootNames` are compared with the relative text.
// Failures of the walk propagate as std::filesystem::filesystem_error naming the operation
// ("recursive_directory_iterator::recursive_directory_iterator",
// "recursive_directory_iterator::operator++", "directory_entry::status"). Throws ToolError
// "unsafe archive entry: " + entry + " is a link that leads outside the archive directory", and
// "cannot list a file whose name holds a line break: " + entry, since no list line could hold it.
std::vector<ArchiveFile> listArchiveFiles(const std::filesystem::path& archiveDir,
                                          std::initializer_list<std::string_view> excludedRootNames);

// True when `relative` names a path that stays inside the folder (no "..", not empty).
bool staysInside(const std::filesystem::path& relative);

}  // namespace ovl::archive
