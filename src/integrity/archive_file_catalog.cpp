/*
 * Gives the files of an archive from one of two sources: the text list files.sha256, or the image
 * catalog when no such list stands in the folder. openFileHashList makes that choice for both
 * loadFileCatalog, which collects the entries, and scanFileCatalog, which passes them to a
 * visitor. The text list is read and checked line by line into memory, while image rows go to the
 * visitor during the scan. Both ways also report whether the catalog is partial and why.
 */
#include "integrity/archive_file_catalog.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "archive/archive_path_rules.h"
#include "archive/checked_file.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "files/image_catalog.h"
#include "files/image_catalog_store.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity {

namespace {

// The file rows of the image catalog, each path under its "volume-N/" folder.
FileCatalogScan scanImageCatalogFiles(const std::filesystem::path& archiveDirectory,
                                      const std::function<void(const FileCatalogEntryView&)>& visit,
                                      files::ImageCatalogScanMemory& memory) {
    // One string serves all rows, so a visitor that keeps a path must copy it, as loadFileCatalog
    // does.
    std::string path;
    std::size_t prefix = 0;  // the length of the "volume-N/" that `path` starts with
    std::uint32_t volume = 0;
    const files::ImageCatalogSummary summary = files::scanStoredImageCatalog(
        archiveDirectory,
        [&](const files::ImageCatalogRow& row) {
            if (row.kind != "file") return;
            // The test for an empty prefix covers a first row whose volume is 0, the value
            // `volume` starts with.
            if (row.volume != volume || prefix == 0) {
                volume = row.volume;
                path.assign("volume-");
                path += std::to_string(row.volume);
                path += '/';
                prefix = path.size();
            }
            // Cuts the previous row's path off and keeps the folder: for volume 2 the 9 characters
            // of "volume-2/" stay.
            path.resize(prefix);
            path += row.path;
            // Image rows are passed on with an empty hash, unlike those of the text list.
            visit({{}, path, row.state, row.volume, true});
        },
        memory);
    FileCatalogScan scan;
    scan.partial = summary.partial;
    if (scan.partial) {
        scan.partialReason =
            std::string(files::kImageCatalogFileName) +
            " is partial: the data of some files or volumes could not be read; catalog-files names them";
    }
    return scan;
}

// The marker's presence alone makes the text list partial; its content is not read. Anything else
// under that name is an error, so that an odd entry is not taken for a missing marker and the list
// for a complete one.
bool skippedMarkerPresent(const std::filesystem::path& archiveDirectory) {
    const std::filesystem::path marker = archiveDirectory / kFileHashSkippedName;
    platform::FileStatus status;
    const int error = platform::fileStatus(marker, status);
    if (error != 0 && error != ENOENT) {
        throw ToolError("cannot inspect files.skipped.txt: " + std::generic_category().message(error));
    }
    if (error != 0 || status.kind == platform::FileStatus::Kind::missing) return false;
    if (status.kind != platform::FileStatus::Kind::regular) {
        throw ToolError("files.skipped.txt is not a direct regular file");
    }
    return true;
}

// A line is 64 hash digits, two spaces and the path from position 66 on. `keys` must be the same
// set for the whole list, or duplicates go unnoticed.
FileCatalogEntry parseListLine(const std::string& line, std::uint64_t number,
                               std::unordered_set<std::u16string>& keys) {
    const std::string n = std::to_string(number);
    if (line.empty()) throw ToolError("blank files.sha256 line " + n);
    if (line.size() > kMaxFileHashLineBytes) throw ToolError("files.sha256 line " + n + " is too long");
    // The length is tested first so that positions 64 and 65 exist; 67 leaves at least one
    // character for the path.
    if (line.size() < 67 || line[64] != ' ' || line[65] != ' ') throw ToolError("malformed files.sha256 line " + n);
    FileCatalogEntry entry;
    entry.sha256 =
        archive::normalizeSha256Hex(std::string_view(line).substr(0, 64), "files.sha256 line " + n + " hash");
    // The entry gets the path as the validation returns it, which can differ from the line's text,
    // for instance where a '\' was read as a separator.
    entry.path = archive::validateRelativePath(std::string_view(line).substr(66), "files.sha256 line " + n + " path");
    if (!keys.insert(archive::memberPathKey(entry.path)).second) {
        throw ToolError("duplicate files.sha256 path at line " + n + ": " + entry.path);
    }
    return entry;
}

// Lines end at LF; one CR before it is dropped. A line is never held beyond the longest one
// accepted (and its CR), however long the file's line is.
// Nothing past the size the file had when it was checked is read.
void readList(const archive::CheckedFile& in, const std::filesystem::path& list, ArchiveFileCatalog& catalog) {
    std::unordered_set<std::u16string> keys;
    std::string line;
    std::uint64_t number = 0;
    bool overlong = false;
    auto finishLine = [&] {
        // Counted before any check, so messages number the lines from 1.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Thrown before parsing, because `line` then holds only the beginning of the real line.
        if (overlong) throw ToolError("files.sha256 line " + std::to_string(number) + " is too long");
        catalog.entries.push_back(parseListLine(line, number, keys));
        line.clear();
    };
    std::vector<char> buffer(1 << 16);
    for (std::uint64_t offset = 0; offset < in.size();) {
        // The wanted size is clipped to the checked size, so bytes appended to the file since then
        // are left out.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), in.size() - offset));
        std::size_t got = 0;
        if (platform::readAt(in.fd(), offset, buffer.data(), want, got) != 0) {
            throw ToolError("error while reading files.sha256: " + core::pathToUtf8(list));
        }
        // The file now ends before its checked size; without this the loop would never finish.
        if (got == 0) break;
        // A short read is no error: the next round goes on from where it stopped, and `line`
        // carries an unfinished line over.
        offset += got;
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                finishLine();
                overlong = false;
            } else if (line.size() <= kMaxFileHashLineBytes) {
                line += buffer[i];
            } else {
                overlong = true;
            }
        }
    }
    // The last line may lack its LF. After a final LF nothing is pending, so no blank line is
    // reported, and an empty file gives no entries.
    if (!line.empty() || overlong) finishLine();
}

}  // namespace

// Tells whether a name could stand in the list: an empty result means yes, otherwise it is the
// reason. An accepted name is added to `keys`, so one set has to serve all names of a list.
std::string fileHashListPathFault(std::string_view path, std::unordered_set<std::u16string>& keys) {
    try {
        // A name must come back from the validation unchanged, or reading the list would give a
        // different path than was written.
        if (archive::validateRelativePath(path, "name") != path)
            return "name holds a '\\', which the list reads as a folder separator";
    } catch (const ToolError& e) {
        return e.what();
    }
    // The very same name given twice ends here too.
    if (!keys.insert(archive::foldedUtf8Key(path)).second) return "name differs from a listed name only in letter case";
    return {};
}

namespace {

// Whether anything stands under the name, a link included (which is not followed).
bool entryExists(const std::filesystem::path& path) {
    platform::FileStatus status;
    const int error = platform::fileStatus(path, status);
    // Only ENOENT counts as absence. Any other error throws, so a folder that cannot be inspected
    // is not reported as one without a catalog.
    if (error != 0 && error != ENOENT) {
        throw std::filesystem::filesystem_error("symlink_status", path,
                                                std::error_code(error, std::generic_category()));
    }
    return error == 0 && status.kind != platform::FileStatus::Kind::missing;
}

// Which list the archive offers: true for "files.sha256" (`in` then reads it), false for the
// image catalog; throws when it has neither.
bool openFileHashList(const std::filesystem::path& archiveDirectory, archive::CheckedFile& in) {
    const std::filesystem::path list = archiveDirectory / kFileHashListName;
    // Taken at its word (no list vouches for it): what is read must be the file whose owner
    // counts, the one the door saw.
    if (in.open(archiveDirectory, kFileHashListName) == 0) return true;
    const bool listExists = entryExists(list);
    const bool imageCatalogExists = entryExists(archiveDirectory / files::kImageCatalogFileName);
    // The image catalog steps in only when no list stands there.
    if (!listExists && imageCatalogExists) return false;
    if (!listExists) {
        // Neither catalog was ever made: a capture makes one only when asked to, so say how.
        const std::string shown = core::pathToUtf8(archiveDirectory);
        throw ToolError(
            "the archive " + shown + " has no files catalog (neither files.sha256 nor " + files::kImageCatalogFileName +
            "): make one from its image with \"ostrandvale-cli index-image " + shown +
            "\", or from the mounted drive with \"ostrandvale-cli index-files " + shown + " <mounted-root>\"");
    }
    // The list is there but did not open. This is an error even beside an image catalog, whose
    // entries carry no hashes and would silently replace those of the list.
    throw ToolError("failed to open files.sha256: " + core::pathToUtf8(list));
}

ArchiveFileCatalog readFileHashList(const std::filesystem::path& archiveDirectory, const archive::CheckedFile& in) {
    ArchiveFileCatalog catalog;
    // Looked for only with the text list; the image catalog states in its own summary whether it
    // is partial.
    catalog.partial = skippedMarkerPresent(archiveDirectory);
    if (catalog.partial) catalog.partialReason = kFileHashListPartialText;
    readList(in, archiveDirectory / kFileHashListName, catalog);
    return catalog;
}

}  // namespace

ArchiveFileCatalog loadFileCatalog(const std::filesystem::path& archiveDirectory) {
    archive::CheckedFile in;
    if (openFileHashList(archiveDirectory, in)) return readFileHashList(archiveDirectory, in);
    ArchiveFileCatalog files;
    files::ImageCatalogScanMemory memory;
    const FileCatalogScan scan = scanImageCatalogFiles(
        archiveDirectory,
        [&files](const FileCatalogEntryView& entry) {
            // The entry is good only during the call, so its texts are copied into strings of
            // their own.
            files.entries.push_back(
                {std::string(entry.sha256), std::string(entry.path), std::string(entry.state), entry.volume});
        },
        memory);
    files.partial = scan.partial;
    files.partialReason = scan.partialReason;
    return files;
}

FileCatalogScan scanFileCatalog(const std::filesystem::path& archiveDirectory,
                                const std::function<void(const FileCatalogEntryView&)>& visit,
                                files::ImageCatalogScanMemory& memory) {
    archive::CheckedFile in;
    if (!openFileHashList(archiveDirectory, in)) return scanImageCatalogFiles(archiveDirectory, visit, memory);
    // The whole list is parsed before the first visit, so a malformed or duplicate line throws
    // before the visitor has seen anything. `memory` is not used on this path.
    const ArchiveFileCatalog catalog = readFileHashList(archiveDirectory, in);
    for (const FileCatalogEntry& entry : catalog.entries) visit({entry.sha256, entry.path, entry.state, entry.volume});
    return {catalog.partial, catalog.partialReason};
}

}  // namespace ovl::integrity
