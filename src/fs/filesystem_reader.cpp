/*
 * Supplies defaults that a reader inherits unless it overrides them, and builds the text of browse
 * notes. Reading a directory again falls back to forEachEntry, which falls back to list, so
 * overriding one of these also changes the defaults that lead to it.
 */
#include "fs/filesystem_reader.h"

namespace ovl::fs {

void FilesystemReader::forEachEntry(const ImageFile& directory, const std::function<void(const ImageFile&)>& visit) {
    for (const ImageFile& entry : list(directory)) visit(entry);
}

void FilesystemReader::forEachEntryAgain(const ImageFile& directory,
                                         const std::function<void(const ImageFile&)>& visit) {
    forEachEntry(directory, visit);
}

std::vector<ImageFile> FilesystemReader::namedStreams(const ImageFile&) { return {}; }

EntryProperties FilesystemReader::properties(const ImageFile& file) {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnix)}};
}

std::string FilesystemReader::browseNote() { return {}; }

std::string namesNote(const std::string& lead, const std::vector<std::string>& names) {
    constexpr std::size_t kNamed = 20;
    if (names.empty()) return {};
    std::string note = lead;
    for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) note += (i == 0 ? "" : ", ") + names[i];
    // With 23 names the note ends in "and 3 more."; with exactly 20 it gives no count.
    if (names.size() > kNamed) note += " and " + std::to_string(names.size() - kNamed) + " more";
    return note + ".";
}

}  // namespace ovl::fs
