#include "integrity/catalog_search.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <emmintrin.h>

#include "archive/archive_owners.h"
#include "archive/archive_path_rules.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "core/byte_block.h"
#include "core/parallel_jobs.h"
#include "core/paths.h"
#include "core/text.h"
#include "files/image_catalog.h"
#include "integrity/archive_discovery.h"
#include "integrity/archive_file_catalog.h"
#include "integrity/replica_identity.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity {

namespace {

// Threads reading catalogs at once: each holds one catalog's memory.
constexpr unsigned kSearchThreads = 2;

struct Query {
    bool byHash = false;
    std::string text;           // the lower-cased digest of a hash query
    std::u16string foldedPath;  // the case-folded text of a path query
    // The folded text as bytes when it is all ASCII; otherwise no ASCII path can hold it.
    bool asciiPath = false;
    std::string asciiFolded;
};

bool isHexDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool isAscii(std::string_view text) {
    // Eight bytes at a time: no byte with its top bit set.
    std::uint64_t high = 0;
    std::size_t at = 0;
    for (; text.size() - at >= 8; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        high |= word;
    }
    for (; at < text.size(); ++at) high |= static_cast<unsigned char>(text[at]);
    return (high & 0x8080808080808080ull) == 0;
}

// Case folding maps ASCII letters to their lower case and every other ASCII byte to itself, so
// ASCII text is folded and compared byte by byte, without building its UTF-16 form. Only the
// places where the query's first byte stands, in either case, are compared further; they are
// found sixteen bytes at a time.
bool containsFolded(std::string_view text, std::string_view folded) {
    if (folded.empty()) return true;
    if (folded.size() > text.size()) return false;
    const char first = folded.front();
    const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const __m128i lower = _mm_set1_epi8(first);
    const __m128i upper = _mm_set1_epi8(firstUpper);
    const char* bytes = text.data();  // every index below is within the text
    const char* wanted = folded.data();
    const std::size_t last = text.size() - folded.size();  // the last place a match may start
    for (std::size_t base = 0; base <= last; base += 16) {
        const std::size_t count = std::min<std::size_t>(16, last + 1 - base);
        unsigned valid = 0;
        const __m128i loaded = core::loadByteBlock(text, base, valid);
        auto starts = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(loaded, lower), _mm_cmpeq_epi8(loaded, upper))));
        starts &= count < 16 ? (1u << count) - 1 : 0xFFFFu;
        for (; starts != 0; starts &= starts - 1) {
            const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(starts));
            std::size_t i = 1;
            while (i < folded.size() && core::lowerAsciiLetter(bytes[at + i]) == wanted[i]) ++i;
            if (i == folded.size()) return true;
        }
    }
    return false;
}

Query makeQuery(const std::string& text, CatalogSearchMode mode) {
    if (text.empty()) throw ToolError("archive search query is empty");
    Query query;
    query.byHash = mode == CatalogSearchMode::sha256 || (mode == CatalogSearchMode::automatic && isHexDigest(text));
    if (query.byHash) {
        query.text = archive::normalizeSha256Hex(text, "archive search SHA-256");
    } else {
        std::string path = text;
        std::replace(path.begin(), path.end(), '\\', '/');
        query.foldedPath = archive::foldedUtf8Key(path);
        query.asciiPath =
            std::all_of(query.foldedPath.begin(), query.foldedPath.end(), [](char16_t c) { return c < 0x80; });
        if (query.asciiPath) query.asciiFolded.assign(query.foldedPath.begin(), query.foldedPath.end());
    }
    return query;
}

// `ascii`: whether the path is all ASCII, when the caller knows it already.
bool matches(const Query& query, std::string_view sha256, std::string_view path, std::optional<bool> ascii = {}) {
    if (query.byHash) return !sha256.empty() && sha256 == query.text;
    // Folding never turns an ASCII letter into a non-ASCII one; other text may fold into ASCII.
    if (ascii ? *ascii : isAscii(path)) return query.asciiPath && containsFolded(path, query.asciiFolded);
    return archive::foldedUtf8Key(path).find(query.foldedPath) != std::u16string::npos;
}

bool isReservedStem(std::string_view stem) {
    static constexpr std::array<std::string_view, 4> kNames = {"con", "prn", "aux", "nul"};
    char lower[4];
    if (stem.size() != 3 && stem.size() != 4) return false;
    std::transform(stem.begin(), stem.end(), lower, core::lowerAsciiLetter);
    const std::string_view folded(lower, stem.size());
    if (folded.size() == 3) return std::find(kNames.begin(), kNames.end(), folded) != kNames.end();
    return (folded.starts_with("com") || folded.starts_with("lpt")) && folded[3] >= '1' && folded[3] <= '9';
}

// Sixteen bytes of a path at a time, which bytes are slashes, dots and bytes no plain member
// path holds (controls, DEL, non-ASCII, '\\' and the characters Windows refuses in names).
struct PathBlock {
    unsigned slashes = 0;
    unsigned dots = 0;
    unsigned refused = 0;
};

PathBlock classifyPathBlock(std::string_view path, std::size_t at) {
    unsigned valid = 0;
    const __m128i block = core::loadByteBlock(path, at, valid);
    const auto equal = [&block](char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
    // A signed comparison: below 0x20 catches the bytes from 0x80 up as well.
    __m128i refused = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)), equal(0x7F));
    for (const char c : {'\\', '"', '*', ':', '<', '>', '?', '|'}) refused = _mm_or_si128(refused, equal(c));
    return {static_cast<unsigned>(_mm_movemask_epi8(equal('/'))) & valid,
            static_cast<unsigned>(_mm_movemask_epi8(equal('.'))) & valid,
            static_cast<unsigned>(_mm_movemask_epi8(refused)) & valid};
}

// True when the path is ASCII that validateRelativePath accepts and gives back unchanged (no
// '\\'). Any other path goes through memberPathKey, which also names its fault. Each component
// is checked where a slash or the end closes it.
bool isPlainMemberPath(std::string_view path) {
    if (path.empty() || path.size() > archive::kMaxMemberPathBytes) return false;
    const char* bytes = path.data();               // every index below is within the path
    std::size_t start = 0;                         // the open component's first byte
    std::size_t stemEnd = std::string_view::npos;  // its first '.'
    const auto closes = [&](std::size_t end) {
        // An empty component stands for a leading, trailing or doubled '/'.
        if (end == start || bytes[end - 1] == ' ' || bytes[end - 1] == '.') return false;
        const std::size_t stemLength = std::min(stemEnd, end) - start;
        return !((stemLength == 3 || stemLength == 4) && isReservedStem(path.substr(start, stemLength)));
    };
    // The first dot of the open component among the block's dots from `from` on.
    const auto noteDot = [&](unsigned dots, std::size_t base, std::size_t from) {
        if (stemEnd != std::string_view::npos) return;
        dots &= from > base ? ~((1u << (from - base)) - 1) : ~0u;
        if (dots != 0) stemEnd = base + static_cast<std::size_t>(__builtin_ctz(dots));
    };
    for (std::size_t base = 0; base < path.size(); base += 16) {
        const PathBlock block = classifyPathBlock(path, base);
        if (block.refused != 0) return false;
        for (unsigned slashes = block.slashes; slashes != 0; slashes &= slashes - 1) {
            const unsigned bit = slashes & (0u - slashes);
            noteDot(block.dots & (bit - 1), base, start);
            const std::size_t slash = base + static_cast<std::size_t>(__builtin_ctz(slashes));
            if (!closes(slash)) return false;
            start = slash + 1;
            stemEnd = std::string_view::npos;
        }
        noteDot(block.dots, base, start);
    }
    return closes(path.size());
}

bool entryExists(const std::filesystem::path& path, bool followLinks, const std::filesystem::path& directory) {
    platform::FileStatus status;
    const int error =
        followLinks ? platform::fileStatusFollowingLinks(path, status) : platform::fileStatus(path, status);
    if (error != 0 && error != ENOENT) {
        throw ToolError("cannot inspect files.sha256 in " + core::pathToUtf8(directory) + ": " +
                        std::generic_category().message(error));
    }
    return error == 0 && status.kind != platform::FileStatus::Kind::missing;
}

// What makes rows of the copies' lists one file: its volume and its path as the row has them.
// Paths that differ only in letter case are two files on a volume that keeps case; the member
// key's folding, which would make them one, serves files.sha256 and an archive's own files.
struct FileIdentity {
    std::uint32_t volume = 0;
    std::string path;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& identity) const {
        return std::hash<std::string>{}(identity.path) ^ (identity.volume * 0x9E3779B97F4A7C15ull);
    }
};

FileIdentity identityOf(const FileCatalogEntry& entry) { return {entry.volume, entry.path}; }

// The copies of one archive: their lists merged, checked against each other.
class ReplicaGroup {
public:
    explicit ReplicaGroup(std::string id) : id_(std::move(id)) {}

    void addList(const ArchiveFileCatalog& list) {
        loaded_ = true;
        // Each list's readers refuse a repeated path, so every row here is a file of its own.
        std::vector<FileIdentity> own;
        own.reserve(list.entries.size());
        for (const FileCatalogEntry& entry : list.entries) {
            archive::memberPathKey(entry.path);  // throws for a path a list may not hold
            FileIdentity identity = identityOf(entry);
            const auto found = mergedIndex_.find(identity);
            if (found == mergedIndex_.end()) {
                mergedIndex_.emplace(identity, merged_.size());
                merged_.push_back(entry);
            } else if (merged_[found->second].sha256 != entry.sha256) {
                throw ToolError("replica file catalogs disagree for " + entry.path + " (archive " + id_ + ")");
            }
            own.push_back(std::move(identity));
        }
        if (list.partial) return;
        if (!hasReference_) {
            hasReference_ = true;
            for (std::size_t i = 0; i < own.size(); ++i) reference_.emplace(own[i], list.entries[i].sha256);
            return;
        }
        if (own.size() != reference_.size()) {
            throw ToolError("complete replica file catalogs have different file sets for archive " + id_);
        }
        for (std::size_t i = 0; i < own.size(); ++i) {
            const auto found = reference_.find(own[i]);
            if (found == reference_.end() || found->second != list.entries[i].sha256) {
                throw ToolError("complete replica file catalogs disagree for " + list.entries[i].path + " (archive " +
                                id_ + ")");
            }
        }
    }

    void collect(const Query& query, const std::vector<std::filesystem::path>& directories,
                 std::vector<CatalogSearchMatch>& out) const {
        if (!loaded_) return;
        if (hasReference_ && merged_.size() > reference_.size()) {
            throw ToolError("a partial replica catalog contains files absent from a complete catalog for archive " +
                            id_);
        }
        for (const FileCatalogEntry& entry : merged_) {
            if (!matches(query, entry.sha256, entry.path)) continue;
            out.push_back({id_, directories.front(), directories, entry.sha256, entry.path, entry.state, entry.volume,
                           !hasReference_});
        }
    }

private:
    std::string id_;
    bool loaded_ = false;
    bool hasReference_ = false;
    std::unordered_map<FileIdentity, std::string, FileIdentityHash> reference_;  // the first complete list's hashes
    std::vector<FileCatalogEntry> merged_;
    std::unordered_map<FileIdentity, std::size_t, FileIdentityHash> mergedIndex_;
};

// A group with one list, the usual case, needs no merging: each of its rows is a file of its own
// (its readers refuse a repeated path), so its answer is every row that matches. The list is read
// row by row and only the matching rows are kept, so memory follows the answer, not the catalog.
// A faulty member path ends the search once the list has been read whole, as when the rows are
// merged.
class SingleListSearch {
public:
    SingleListSearch(const std::filesystem::path& directory, const Query& query,
                     files::ImageCatalogScanMemory& memory) {
        const FileCatalogScan scan = scanFileCatalog(
            directory,
            [&](const FileCatalogEntryView& entry) {
                if (fault_) return;
                // A plain path, the usual one, is ASCII without a '\\'. Of a path the image
                // catalog's checks accepted only that and its length are left to see.
                const bool plain = entry.safeImagePath
                                       ? entry.path.size() <= archive::kMaxMemberPathBytes && isAscii(entry.path)
                                       : isPlainMemberPath(entry.path);
                if (!plain) {
                    try {
                        archive::memberPathKey(entry.path);  // throws for a path it refuses
                    } catch (...) {
                        fault_ = std::current_exception();
                        return;
                    }
                }
                if (!matches(query, entry.sha256, entry.path, plain ? std::optional<bool>(true) : std::nullopt)) return;
                found_.push_back(FileCatalogEntry{std::string(entry.sha256), std::string(entry.path),
                                                  std::string(entry.state), entry.volume});
            },
            memory);
        if (fault_) std::rethrow_exception(fault_);
        partial_ = scan.partial;
    }

    void collect(const std::string& id, const std::vector<std::filesystem::path>& directories,
                 std::vector<CatalogSearchMatch>& out) const {
        for (const FileCatalogEntry& entry : found_) {
            out.push_back(
                {id, directories.front(), directories, entry.sha256, entry.path, entry.state, entry.volume, partial_});
        }
    }

private:
    std::exception_ptr fault_;
    std::vector<FileCatalogEntry> found_;  // the matching rows, in list order
    bool partial_ = false;
};

// A failure in one archive names that archive as the search reached it.
template <typename Step>
auto inArchive(const std::filesystem::path& named, Step step) {
    try {
        return step();
    } catch (const ToolError& e) {
        throw ToolError("cannot search the archive " + core::pathToUtf8(named) + ": " + e.what());
    }
}

// Returns how many of the archives had a list that can answer the query.
std::size_t searchGroup(const std::string& id, const std::vector<DiscoveredArchive>& archives, const Query& query,
                        files::ImageCatalogScanMemory& memory, std::vector<CatalogSearchMatch>& out) {
    std::vector<std::filesystem::path> directories;
    for (const DiscoveredArchive& archive : archives) directories.push_back(archive.directory);
    std::size_t searchable = 0;
    bool anyHashList = false;
    for (const DiscoveredArchive& archive : archives) {
        anyHashList = anyHashList || inArchive(archive.named, [&] {
                          return entryExists(archive.directory / kFileHashListName, false, archive.directory);
                      });
    }
    // The first list is searched alone; a second one turns the group into a merge of every list,
    // the first read again.
    std::optional<SingleListSearch> single;
    std::optional<std::filesystem::path> singleDirectory;
    std::optional<ReplicaGroup> group;
    std::optional<std::filesystem::path> singleName;
    for (const DiscoveredArchive& archive : archives) {
        const std::filesystem::path& directory = archive.directory;
        bool hashList = false;
        const bool listed = inArchive(archive.named, [&] {
            hashList = entryExists(directory / kFileHashListName, true, directory);
            if (anyHashList && !entryExists(directory / kFileHashListName, false, directory)) return false;
            return hashList || entryExists(directory / files::kImageCatalogFileName, true, directory);
        });
        if (!listed) continue;
        if (!single) {
            inArchive(archive.named, [&] { single.emplace(directory, query, memory); });
            singleDirectory = directory;
            singleName = archive.named;
        } else {
            if (!group) {
                group.emplace(id);
                group->addList(inArchive(*singleName, [&] { return loadFileCatalog(*singleDirectory); }));
            }
            // Copies that disagree are named by their archive's ID.
            group->addList(inArchive(archive.named, [&] { return loadFileCatalog(directory); }));
        }
        if (hashList || !query.byHash) ++searchable;
    }
    if (group) {
        group->collect(query, directories, out);
    } else if (single) {
        single->collect(id, directories, out);
    }
    return searchable;
}

}  // namespace

std::vector<CatalogSearchMatch> searchReplicaCatalogs(const std::vector<std::filesystem::path>& roots,
                                                      const std::string& text, CatalogSearchMode mode,
                                                      CatalogSearchCoverage* coverage) {
    const Query query = makeQuery(text, mode);
    CatalogSearchCoverage covered;
    covered.byHash = query.byHash;
    std::map<std::string, std::vector<DiscoveredArchive>> groups;
    // Every archive found is read from below its own folder until the search ends.
    std::deque<platform::FolderBoundary> boundaries;
    for (DiscoveredArchive& found : discoverNamedArchives(roots)) {
        boundaries.emplace_back(found.directory);
        const std::string id = inArchive(found.named, [&] {
            archive::requireOwnArchiveFiles(found.directory);
            return replicaCompatibilityId(archive::readCheckedManifest(found.directory));
        });
        groups[id].push_back(std::move(found));
        ++covered.archives;
    }
    // The groups share nothing: they are read on several threads, each thread one archive's
    // catalog at a time in the memory of the one before, and their answers joined in their order.
    std::vector<const std::pair<const std::string, std::vector<DiscoveredArchive>>*> ordered;
    for (const auto& group : groups) ordered.push_back(&group);
    std::vector<std::vector<CatalogSearchMatch>> answers(ordered.size());
    std::vector<std::size_t> searchable(ordered.size(), 0);
    const unsigned threads = core::parallelThreads(kSearchThreads);
    std::vector<files::ImageCatalogScanMemory> memory(threads);
    core::runParallelJobs(ordered.size(), threads, [&](std::size_t group, unsigned thread) {
        searchable[group] =
            searchGroup(ordered[group]->first, ordered[group]->second, query, memory[thread], answers[group]);
    });
    std::vector<CatalogSearchMatch> found;
    for (std::size_t group = 0; group < ordered.size(); ++group) {
        covered.searchable += searchable[group];
        std::move(answers[group].begin(), answers[group].end(), std::back_inserter(found));
    }
    if (coverage != nullptr) *coverage = covered;

    std::vector<std::pair<std::u16string, std::size_t>> order;
    order.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(archive::foldedUtf8Key(found[i].path), i);
    std::stable_sort(order.begin(), order.end(), [&found](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return found[a.second].archiveId < found[b.second].archiveId;
    });
    std::vector<CatalogSearchMatch> sorted;
    sorted.reserve(found.size());
    for (const auto& [key, index] : order) sorted.push_back(std::move(found[index]));
    return sorted;
}

}  // namespace ovl::integrity
