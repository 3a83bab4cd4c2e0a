// Finding which archive, and which copies of it, hold a file: every archive under the roots is
// grouped with its replicas by compatibility ID, the file lists of the copies in a group are
// cross-checked, and each listed file whose path contains the query, or whose SHA-256 equals it,
// is returned once per group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovl::integrity {

enum class CatalogSearchMode { automatic = 0, path = 1, sha256 = 2 };

struct CatalogSearchMatch {
    std::string archiveId;                           // the group's replica compatibility ID
    std::filesystem::path archiveDir;                // the group's first directory
    std::vector<std::filesystem::path> replicaDirs;  // every directory of the group, the first included
    std::string sha256;
    std::string path;
    std::string state;
    std::uint32_t volume = 0;
    bool partial = false;  // no copy in the group has a complete list
};

// What a search could look at, so that an empty answer can say why.
struct CatalogSearchCoverage {
    bool byHash = false;         // the query was taken as a SHA-256
    std::size_t archives = 0;    // archive directories found under the roots, every copy counted
    std::size_t searchable = 0;  // of them, those with a list that can answer the query:
                                 // "files.sha256" for a SHA-256, or else any file list
};

// Sorted by the case-folded path, then by archive ID. In automatic mode a query of exactly 64
// hex digits is a SHA-256 query. One bad archive or list ends the search with its ToolError, as
// "cannot search the archive <folder>: <reason>", the folder named by the root as given and the
// archive's folder in it; copies whose lists disagree are named by their archive ID.
std::vector<CatalogSearchMatch> searchReplicaCatalogs(const std::vector<std::filesystem::path>& roots,
                                                      const std::string& query, CatalogSearchMode mode,
                                                      CatalogSearchCoverage* coverage = nullptr);

}  // namespace ovl::integrity
