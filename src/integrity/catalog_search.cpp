#include "integrity/catalog_search.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>
#include <unordered_map>

#include "base/tool_error.h"
#include "core/paths.h"
#include "image/image_catalog.h"
#include "integrity/archive_discovery.h"
#include "integrity/archive_file_catalog.h"
#include "integrity/archive_path_rules.h"
#include "integrity/manifest_check.h"
#include "integrity/replica_identity.h"

namespace ovl {
namespace fs = std::filesystem;

namespace {

struct Query {
    bool byHash = false;
    std::string text;          // the lower-cased digest of a hash query
    std::u16string foldedPath;  // the case-folded text of a path query
};

bool isHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Query makeQuery(const std::string& text, CatalogSearchMode mode) {
    if (text.empty()) throw ToolError("archive search query is empty");
    Query query;
    query.byHash = mode == CatalogSearchMode::sha256 || (mode == CatalogSearchMode::automatic && isHexDigest(text));
    if (query.byHash) {
        query.text = normalizeSha256Hex(text, "archive search SHA-256");
    } else {
        std::string path = text;
        std::replace(path.begin(), path.end(), '\\', '/');
        query.foldedPath = foldedUtf8Key(path);
    }
    return query;
}

bool matches(const Query& query, const FileCatalogEntry& entry) {
    if (query.byHash) return !entry.sha256.empty() && entry.sha256 == query.text;
    return foldedUtf8Key(entry.path).find(query.foldedPath) != std::u16string::npos;
}

bool entryExists(const fs::path& path, bool followLinks, const fs::path& directory) {
    std::error_code error;
    const fs::file_status status = followLinks ? fs::status(path, error) : fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw ToolError("cannot inspect files.sha256 in " + pathToUtf8(directory) + ": " + error.message());
    }
    return fs::exists(status);
}

// One list's paths by member key, the first entry of a key kept.
using KeyedHashes = std::unordered_map<std::u16string, const FileCatalogEntry*>;

// The copies of one archive: their lists merged, checked against each other.
class ReplicaGroup {
public:
    explicit ReplicaGroup(std::string id) : id_(std::move(id)) {}

    void addList(const ArchiveFileCatalog& list) {
        loaded_ = true;
        KeyedHashes own;
        for (const FileCatalogEntry& entry : list.entries) {
            std::u16string key = memberPathKey(entry.path);
            own.emplace(key, &entry);
            const auto found = mergedIndex_.find(key);
            if (found == mergedIndex_.end()) {
                mergedIndex_.emplace(std::move(key), merged_.size());
                merged_.push_back(entry);
            } else if (merged_[found->second].sha256 != entry.sha256) {
                throw ToolError("replica file catalogs disagree for " + entry.path + " (archive " + id_ + ")");
            }
        }
        if (list.partial) return;
        if (!hasReference_) {
            hasReference_ = true;
            for (const auto& [key, entry] : own) reference_.emplace(key, entry->sha256);
            return;
        }
        if (own.size() != reference_.size()) {
            throw ToolError("complete replica file catalogs have different file sets for archive " + id_);
        }
        for (const auto& [key, entry] : own) {
            const auto found = reference_.find(key);
            if (found == reference_.end() || found->second != entry->sha256) {
                throw ToolError("complete replica file catalogs disagree for " + entry->path + " (archive " + id_ + ")");
            }
        }
    }

    void collect(const Query& query, const std::vector<fs::path>& directories, std::vector<CatalogSearchMatch>& out) const {
        if (!loaded_) return;
        if (hasReference_ && merged_.size() > reference_.size()) {
            throw ToolError("a partial replica catalog contains files absent from a complete catalog for archive " + id_);
        }
        for (const FileCatalogEntry& entry : merged_) {
            if (!matches(query, entry)) continue;
            out.push_back({id_, directories.front(), directories, entry.sha256, entry.path, entry.state, entry.volume,
                           !hasReference_});
        }
    }

private:
    std::string id_;
    bool loaded_ = false;
    bool hasReference_ = false;
    std::unordered_map<std::u16string, std::string> reference_;  // the first complete list's hashes
    std::vector<FileCatalogEntry> merged_;
    std::unordered_map<std::u16string, std::size_t> mergedIndex_;
};

// Returns how many of the directories had a list that can answer the query.
std::size_t searchGroup(const std::string& id, const std::vector<fs::path>& directories, const Query& query,
                        std::vector<CatalogSearchMatch>& out) {
    std::size_t searchable = 0;
    bool anyHashList = false;
    for (const fs::path& directory : directories) {
        anyHashList = anyHashList || entryExists(directory / kFileHashListName, false, directory);
    }
    ReplicaGroup group(id);
    for (const fs::path& directory : directories) {
        const bool hashList = entryExists(directory / kFileHashListName, true, directory);
        if (anyHashList && !entryExists(directory / kFileHashListName, false, directory)) continue;
        if (!hashList && !entryExists(directory / image::kImageCatalogFileName, true, directory)) continue;
        const ArchiveFileCatalog list = loadFileCatalog(directory);
        group.addList(list);
        if (hashList || !query.byHash) ++searchable;
    }
    group.collect(query, directories, out);
    return searchable;
}

}  // namespace

std::vector<CatalogSearchMatch> searchReplicaCatalogs(const std::vector<fs::path>& roots, const std::string& text,
                                                      CatalogSearchMode mode, CatalogSearchCoverage* coverage) {
    const Query query = makeQuery(text, mode);
    CatalogSearchCoverage covered;
    covered.byHash = query.byHash;
    std::map<std::string, std::vector<fs::path>> groups;
    for (const fs::path& directory : discoverArchives(roots)) {
        groups[replicaCompatibilityId(readCheckedManifest(directory))].push_back(directory);
        ++covered.archives;
    }
    std::vector<CatalogSearchMatch> found;
    for (const auto& [id, directories] : groups) covered.searchable += searchGroup(id, directories, query, found);
    if (coverage != nullptr) *coverage = covered;

    std::vector<std::pair<std::u16string, std::size_t>> order;
    order.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(foldedUtf8Key(found[i].path), i);
    std::stable_sort(order.begin(), order.end(), [&found](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return found[a.second].archiveId < found[b.second].archiveId;
    });
    std::vector<CatalogSearchMatch> sorted;
    sorted.reserve(found.size());
    for (const auto& [key, index] : order) sorted.push_back(std::move(found[index]));
    return sorted;
}

}  // namespace ovl
