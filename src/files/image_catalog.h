// The catalog of an archived image's files: every directory, file and named stream its
// filesystems hold, with how much of each is recoverable, and its text form "image-files.tsv":
// tab-separated ASCII lines whose free-text fields are percent-escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_buffer.h"

namespace ovl::files {

inline constexpr const char* kImageCatalogFileName = "image-files.tsv";
inline constexpr const char* kImageCatalogHeader = "ostrandvale-image-catalog-v1";
inline constexpr std::size_t kMaxImageCatalogBytes = 33554432;     // the whole text
inline constexpr std::size_t kMaxImageCatalogLineBytes = 1048576;  // one line after the header
inline constexpr std::size_t kMaxImageCatalogEntries = 100000;
inline constexpr std::size_t kMaxImageCatalogIssues = 256;
inline constexpr std::uint32_t kMaxImageCatalogVolume = 256;
// The refusal of a text longer than kMaxImageCatalogBytes.
inline constexpr const char* kImageCatalogTooLarge = "image catalog exceeds 32 MiB";

struct ImageCatalogEntry {
    std::uint32_t volume = 0;  // 1 to 256
    std::string filesystem;    // the reader's filesystemName()
    std::string path;          // as normalizeImagePath accepts it; empty for a volume's root
    std::string streamName;    // empty, or the name of a named stream
    std::string kind;          // "file", "directory" or "stream"
    std::string state;         // "intact", "partial", "missing" or "metadata-only"
    std::string detail;        // why the state is not "intact", or empty
    std::uint64_t size = 0;
    std::uint64_t missingBytes = 0;  // the sum of the layout's gap lengths

    friend bool operator==(const ImageCatalogEntry&, const ImageCatalogEntry&) = default;
};

// A volume whose filesystem was not catalogued at all.
struct ImageCatalogIssue {
    std::uint32_t volume = 0;
    std::string filesystem;  // the volume's filesystem text
    std::string detail;      // the error that stopped it

    friend bool operator==(const ImageCatalogIssue&, const ImageCatalogIssue&) = default;
};

struct ImageCatalog {
    std::string imageSha256;                 // 64 lower-case hex digits: ties the catalog to one image
    std::vector<ImageCatalogEntry> entries;  // in catalog order
    std::vector<ImageCatalogIssue> issues;
    bool partial = false;  // an issue, or an entry whose data could not be read or decoded

    friend bool operator==(const ImageCatalog&, const ImageCatalog&) = default;
};

// Bytes below 0x20, above 0x7E and '%' become '%' and two upper-case hex digits.
std::string escapeCatalogField(std::string_view text);
// The reverse; throws "invalid catalog escape", "truncated catalog escape" or
// "NUL in image catalog".
std::string unescapeCatalogField(std::string_view text);
// n tabs give n + 1 fields, empty ones included.
std::vector<std::string_view> splitTabFields(std::string_view line);
// Exactly 64 characters from 0-9 and a-f.
bool isSha256Hex(std::string_view text);
// Decimal digits only, at least one, within 64 bits; else "invalid image catalog number".
std::uint64_t parseCatalogNumber(std::string_view field);

// One entry row of the text, checked; its views last until the next row.
struct ImageCatalogRow {
    std::uint32_t volume = 0;
    std::string_view filesystem;
    std::string_view path;
    std::string_view streamName;
    std::string_view kind;
    std::string_view state;
    std::string_view detail;
    std::uint64_t size = 0;
    std::uint64_t missingBytes = 0;
};

// The memory a scan works in, kept from one scan to the next by a caller that reads many
// catalogs one after another, so that only the first touches fresh pages: the catalog's text
// (for a reader that loads it here) and the table of the keys met so far.
struct ImageCatalogScanMemory {
    platform::PageBuffer text;  // the text is its first textLength bytes
    std::size_t textLength = 0;
    platform::PageBuffer keySlots;
};

// All of a catalog but its entries, and how many there are.
struct ImageCatalogSummary {
    std::string imageSha256;
    std::vector<ImageCatalogIssue> issues;
    bool partial = false;
    std::size_t entries = 0;
};

// The bytes of the header line and of an entry's line in the text, line feeds included: a builder
// that must stay within kMaxImageCatalogBytes counts them as it goes.
std::size_t imageCatalogHeaderBytes();
std::size_t imageCatalogEntryBytes(const ImageCatalogEntry& entry);

// Entry lines, then issue lines, then the trailer. Throws "image catalog requires an image
// SHA-256" and "image catalog exceeds 32 MiB".
std::string writeImageCatalog(const ImageCatalog& catalog);
// The strict reading of that text: every record, limit and invariant is checked, and the first
// failure throws ToolError; a half-read catalog is never returned.
ImageCatalog parseImageCatalog(std::string_view text);
// The same reading, handing each entry to `visit` in order instead of keeping it, for a reader
// that needs only some of them: a catalog reaches 100,000 rows. Throws as parseImageCatalog does,
// possibly after some rows were visited.
ImageCatalogSummary scanImageCatalog(std::string_view text, const std::function<void(const ImageCatalogRow&)>& visit);
// The same in the caller's memory (`text` may be the memory's text).
ImageCatalogSummary scanImageCatalog(std::string_view text, const std::function<void(const ImageCatalogRow&)>& visit,
                                     ImageCatalogScanMemory& memory);

}  // namespace ovl::files
