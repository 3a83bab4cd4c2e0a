// The list of the captured disk's files that an archive may carry, read for listing and search
// without touching any chunk: "files.sha256" (partial when "files.skipped.txt" stands beside
// it), or else the file rows of the image catalog "image-files.tsv".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "files/image_catalog.h"

namespace ovl::integrity {

inline constexpr const char* kFileHashListName = "files.sha256";
inline constexpr const char* kFileHashSkippedName = "files.skipped.txt";
inline constexpr std::size_t kMaxFileHashLineBytes = 1048576;
// What list-files and health say of a list that "files.skipped.txt" marks as partial.
inline constexpr const char* kFileHashListPartialText = "files.sha256 is partial; see files.skipped.txt";

struct FileCatalogEntry {
    std::string sha256;        // 64 lower-case hex digits; empty for an image catalog row
    std::string path;          // '/'-separated; "volume-N/" + the catalog path for an image catalog row
    std::string state;         // the image catalog row's state; empty for a "files.sha256" line
    std::uint32_t volume = 0;  // the image catalog row's volume; 0 for a "files.sha256" line
};

struct ArchiveFileCatalog {
    std::vector<FileCatalogEntry> entries;  // in the order of the source file
    bool partial = false;
    std::string partialReason;  // why, when partial: one sentence naming the file that says so
};

// Empty when a "files.sha256" line can hold the path: the reader takes it back unchanged and it
// differs in more than letter case from every path whose comparison key is in `keys` (the key is
// then added); otherwise why not, in the reader's words where the reader refuses it.
std::string fileHashListPathFault(std::string_view path, std::unordered_set<std::u16string>& keys);

// Throws ToolError: the list's own faults with their line numbers, and the image catalog
// reader's errors unchanged.
ArchiveFileCatalog loadFileCatalog(const std::filesystem::path& archiveDirectory);

// One entry of a list as scanFileCatalog hands it over; the views last until the next entry.
struct FileCatalogEntryView {
    std::string_view sha256;
    std::string_view path;
    std::string_view state;
    std::uint32_t volume = 0;
    // The path is "volume-N/" and a path the image catalog's own checks accepted: every name in
    // it is a safe entry name (no empty name, no refused byte, no trailing dot or space, no
    // device name), which the rules of member paths ask for too.
    bool safeImagePath = false;
};

struct FileCatalogScan {
    bool partial = false;
    std::string partialReason;
};

// The entries loadFileCatalog would return, handed to `visit` in order instead of kept, so that
// an image catalog's rows are never all held at once; an image catalog is read in `memory`,
// which a reader of many archives keeps from one to the next. Throws as loadFileCatalog does,
// possibly after some entries were visited.
FileCatalogScan scanFileCatalog(const std::filesystem::path& archiveDirectory,
                                const std::function<void(const FileCatalogEntryView&)>& visit,
                                files::ImageCatalogScanMemory& memory);

}  // namespace ovl::integrity
