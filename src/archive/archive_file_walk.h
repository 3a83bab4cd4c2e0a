// The files an archive's checksum lists cover: every regular file found by a recursive walk of
// the archive directory, named by its path relative to the archive, without a few root-level
// names and without leftover temporaries of the atomic writer. No symbolic link is followed:
// inside the archive's boundary one is refused (platform::Refusal::throughLink); outside every
// boundary it is passed over as no file of the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_boundary.h"

namespace ovl::archive {

struct ArchiveFile {
    std::filesystem::path path;  // the file to read: the archive directory joined with `relative`
    std::string relative;        // archive-relative, '/' between components
    bool regular = true;         // false for a FIFO, a socket or a device node (listArchiveMembers)
    unsigned owner = 0;          // the file's owner, as the walk found it (no link followed)
    std::uint64_t links = 1;     // the names the file has (hard links), this one included
    std::uint64_t device = 0;    // which file it is, with `node`, as the walk found it
    std::uint64_t node = 0;
    // With an owner test: the outermost folder on the way, archive-relative,
    // whose owner the test refused; empty when there is none.
    std::string foreignFolder;
    platform::ChangeTime changed;  // its change time, as the walk found it
};

// Every regular file of the walk (temporaries left out), in no particular order: its path and
// its path relative to the archive. Failures of the walk propagate as
// std::filesystem::filesystem_error naming the operation
// ("recursive_directory_iterator::recursive_directory_iterator",
// "recursive_directory_iterator::operator++", "directory_entry::status"); a link refused inside
// the boundary as ToolError, and so a folder nested too deep for a path to reach ("cannot list
// the folder " + the archive's top-level folder that holds it + ": folders nested in it make paths
// longer than the system allows; move it out of the archive folder").
void walkArchiveFiles(const std::filesystem::path& archiveDir,
                      const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& visit);

// The files in the order of archive_path_order.h. `excludedRootNames` are compared with the
// relative text. With `folderOwnerCounts`, each folder's owner is put to it as the walk meets the
// folder, and every file below one it refuses names that folder (ArchiveFile::foreignFolder).
// Failures as walkArchiveFiles; throws ToolError "cannot list a file whose name holds a line
// break: " + entry, since no list line could hold it.
std::vector<ArchiveFile> listArchiveFiles(const std::filesystem::path& archiveDir,
                                          std::initializer_list<std::string_view> excludedRootNames,
                                          const std::function<bool(unsigned owner)>& folderOwnerCounts = {});

// As listArchiveFiles, with every other entry that is no folder (a FIFO, a socket, a device
// node) among them, marked not regular: what a check of the archive must not pass over, though
// no list can hold it.
std::vector<ArchiveFile> listArchiveMembers(const std::filesystem::path& archiveDir,
                                            std::initializer_list<std::string_view> excludedRootNames,
                                            const std::function<bool(unsigned owner)>& folderOwnerCounts = {});

// True when `relative` names a path that stays inside the folder (no "..", not empty).
bool staysInside(const std::filesystem::path& relative);

}  // namespace ovl::archive
