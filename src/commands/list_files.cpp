/*
 * Prints the file lists that archives carry, for one archive in cmdListFiles and for the matches
 * under several roots in cmdSearch. Both write one text line per file or, in porcelain mode, one
 * "file" event per file and a closing "result" event. Text lines are written unflushed, so each
 * command flushes once after its last output. A search that could look into no archive throws,
 * whereas one that looked and matched nothing succeeds with a logged notice.
 */
#include "commands/list_files.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_folder_check.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "integrity/archive_file_catalog.h"
#include "integrity/catalog_search.h"
#include "integrity/replica_identity.h"

namespace ovl::commands {

namespace {

// The two-space layout of "files.sha256": digest, two spaces, path. The path and the suffix come
// from an archive and its folder, so they are shown as the log shows a path.
void writeListLine(const std::string& sha256, const std::string& path, const std::string& suffix) {
    // The digest is written as it is; path and suffix are escaped separately, and the line break
    // is added afterwards so that it stays a real one. A search match comes out as digest, two
    // spaces, path, two spaces and the archive folder in brackets.
    const std::string line =
        sha256 + "  " + core::escapeControlCharacters(path) + core::escapeControlCharacters(suffix) + "\n";
    core::writeStandardOutputUnflushed(line);
}

std::string archiveCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " archive directory" : " archive directories");
}

// An answer of nothing must not stand for a search that could look at nothing.
void requireSearchableArchives(const integrity::CatalogSearchCoverage& coverage) {
    // No archive at all points to wrong roots, so it gets its own message before the check for
    // missing lists. The later messages name how many were found, such as "3 archive directories
    // found".
    if (coverage.archives == 0) throw ToolError("no archive directory found at or directly under the search roots");
    if (coverage.searchable > 0) return;
    const std::string found = archiveCount(coverage.archives) + " found";
    // A hash search can use only files.sha256, while a path search can also use image-files.tsv,
    // so the two cases name different lists and different commands to make them.
    if (coverage.byHash) {
        throw ToolError("no archive under the search roots has files.sha256, the list a SHA-256 search needs (" +
                        found + "); make it with \"ostrandvale-cli index-files <archive-dir> <mounted-root>\"");
    }
    throw ToolError("no archive under the search roots has a file list, files.sha256 or image-files.tsv (" + found +
                    "); make one with \"ostrandvale-cli index-image <archive-dir>\"");
}

std::string describeEmptySearch(const std::string& query, const integrity::CatalogSearchCoverage& coverage) {
    std::string text = "no file matched \"" + query + "\" in " + archiveCount(coverage.searchable);
    // The subtraction is unsigned and relies on searchable being no larger than archives. With 5
    // archives and 3 searchable, the text reports no match in 3 archive directories and adds that
    // 2 could not be searched.
    const std::size_t unsearched = coverage.archives - coverage.searchable;
    if (unsearched > 0) {
        text += "; " + archiveCount(unsearched) + " without " + (coverage.byHash ? "files.sha256" : "a file list") +
                " could not be searched";
    }
    return text;
}

}  // namespace

int cmdListFiles(const Args& args) {
    // Must come first: it throws unless a folder argument is present, which is what makes reading
    // args[2] valid.
    requireOneArchiveFolder(args, "list-files requires an archive directory");
    const std::filesystem::path archive = folderArgument(args[2]);
    archive::requireArchiveFolder(archive);
    const archive::ArchiveManifest manifest = archive::readCheckedManifest(archive);
    const integrity::ArchiveFileCatalog catalog = integrity::loadFileCatalog(archive);
    // Computed once from the manifest and repeated as archive_id in every event of this listing.
    const std::string id = integrity::replicaCompatibilityId(manifest);
    for (const integrity::FileCatalogEntry& entry : catalog.entries) {
        if (core::porcelainMode()) {
            std::string e = core::beginEvent("file");
            core::appendStringField(e, "archive_id", id);
            core::appendStringField(e, "archive", core::pathToUtf8(archive));
            core::appendStringField(e, "path", entry.path);
            core::appendStringField(e, "sha256", entry.sha256);
            core::appendStringField(e, "state", entry.state);
            core::appendIntField(e, "volume", static_cast<std::int32_t>(entry.volume));
            core::emitEvent(e);
        } else {
            writeListLine(entry.sha256, entry.path, "");
        }
    }
    if (core::porcelainMode()) {
        std::string e = core::beginEvent("result");
        core::appendCStringField(e, "cmd", "list-files");
        core::appendStringField(e, "archive_id", id);
        core::appendStringField(e, "archive", core::pathToUtf8(archive));
        core::appendUnsignedField(e, "files", catalog.entries.size());
        core::appendBoolField(e, "partial", catalog.partial);
        core::emitEvent(e);
    }
    core::flushStandardOutput();
    // A partial list is still written and flushed in full before the reason is logged; the return
    // value 1 is what tells a calling script that files may be missing.
    if (!catalog.partial) return 0;
    core::logWarn(catalog.partialReason);
    return 1;
}

namespace {

struct SearchOptions {
    std::vector<std::filesystem::path> roots;
    std::string query;
    // Stays automatic unless --path or --sha256 is given. Both words write this one field, so the
    // later one wins: "--path --sha256" searches by hash.
    integrity::CatalogSearchMode mode = integrity::CatalogSearchMode::automatic;
};

// Repeated --root words add up because roots is a vector, while a repeated --query replaces the
// earlier text. The unary plus turns each lambda into the plain function pointer that OptionReader
// needs; these two leave the index alone because their words take no value.
constexpr CommandOption<SearchOptions> kSearchOptions[] = {
    {"--root", FolderValue{&SearchOptions::roots}},
    {"--query", &SearchOptions::query},
    {"--path", +[](std::size_t&, const Args&, SearchOptions& o) { o.mode = integrity::CatalogSearchMode::path; }},
    {"--sha256", +[](std::size_t&, const Args&, SearchOptions& o) { o.mode = integrity::CatalogSearchMode::sha256; }},
};

}  // namespace

int cmdSearch(const Args& args) {
    SearchOptions options;
    // Options start right after the command word at index 2, since search has no positional
    // arguments.
    parseCommandOptions(args, 2, kSearchOptions, options);
    const std::vector<std::filesystem::path>& roots = options.roots;
    const std::string& query = options.query;
    const integrity::CatalogSearchMode mode = options.mode;
    // An empty text after --query is refused just like a missing one.
    if (roots.empty() || query.empty()) throw ToolError("search requires --root and --query");

    integrity::CatalogSearchCoverage coverage;
    const std::vector<integrity::CatalogSearchMatch> matches =
        integrity::searchReplicaCatalogs(roots, query, mode, &coverage);
    // Checked before the first match is written, so a search that could not look anywhere ends
    // without any file line or event.
    requireSearchableArchives(coverage);
    for (const integrity::CatalogSearchMatch& match : matches) {
        const std::string archive = core::pathToUtf8(match.archiveDir);
        if (!core::porcelainMode()) {
            writeListLine(match.sha256, match.path, "  [" + archive + "]");
            continue;
        }
        std::vector<std::string> replicas;
        for (const std::filesystem::path& replica : match.replicaDirs) replicas.push_back(core::pathToUtf8(replica));
        std::string e = core::beginEvent("file");
        core::appendStringField(e, "archive_id", match.archiveId);
        core::appendStringField(e, "archive", archive);
        core::appendStringArrayField(e, "replicas", replicas);
        core::appendStringField(e, "path", match.path);
        core::appendStringField(e, "sha256", match.sha256);
        core::appendStringField(e, "state", match.state);
        core::appendUnsignedField(e, "volume", match.volume);
        core::appendBoolField(e, "partial", match.partial);
        core::emitEvent(e);
    }
    // Finding nothing is no failure: porcelain mode still gets its result event, with matches 0,
    // and the command returns 0.
    if (matches.empty()) core::logInfo(describeEmptySearch(query, coverage));
    if (core::porcelainMode()) {
        std::string e = core::beginEvent("result");
        core::appendCStringField(e, "cmd", "search");
        core::appendUnsignedField(e, "matches", matches.size());
        core::emitEvent(e);
    }
    core::flushStandardOutput();
    return 0;
}

// The table is private to this source file, so other code gets its words through this function.
std::vector<std::string_view> searchOptionWords() { return optionWords(kSearchOptions); }

}  // namespace ovl::commands
