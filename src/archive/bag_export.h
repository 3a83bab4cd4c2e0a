// BagIt 1.0 export (RFC 8493): a completed archive copied file for file into a new bag, the
// whole archive as payload under "data/", with a SHA-256 payload manifest, the bag
// declaration, metadata drawn from the archive's manifest and a SHA-256 tag manifest. The
// archive is only read; the bag must be a new folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovl::archive {

struct BagExportResult {
    std::filesystem::path bagDir;    // exactly as the caller passed it
    std::uint64_t payloadFiles = 0;  // payload files copied
    std::uint64_t payloadBytes = 0;  // sum of their sizes
};

// The product's home page, named in the bag's Bag-Software-Agent line.
inline constexpr const char* kProductHomePage = "https://ostrandvale.invalid/";

// Copies every regular file of the archive into <bag>/data/ and writes the tag files. Throws
// ToolError for a refusal (the refusals of requireArchiveFolder, "bag directory
// already exists: ", "bag directory lies inside the archive directory: ", the manifest check's
// "invalid manifest.toml in ...", "file listed in MANIFEST.sha256 is missing: " + path or
// "... is reached through a symbolic link: " + path, a link or name that cannot be carried
// safely, an archive without MANIFEST.sha256: verify's "MANIFEST.sha256 not found in " + archive
// + ": the archive cannot be checked without it, so no bag was written; take MANIFEST.sha256 from
// another copy ..., run \"ostrandvale-cli verify " + archive + "\", then export it again", a file
// MANIFEST.sha256 does not list: "extra file not listed
// in MANIFEST.sha256: " + path + ": the archive does not match MANIFEST.sha256, so no bag was
// written; move the file out of the archive folder if it does not belong to the archive (repair
// would list it as the archive's own); run \"ostrandvale-cli verify " + archive + "\" and
// \"ostrandvale-cli repair " + archive + "\", then export it again"; a bag inside any other archive
// folder, core::refuseOutputInsideArchive's "the bag directory " + bag + " lies inside the archive
// directory " + folder + "; choose a folder outside it") and for a failed copy or write; CancelledError between files
// ("bag export"); std::filesystem::filesystem_error when the archive cannot be walked. Every
// refusal comes before the bag folder is created; a later failure leaves the partial bag, except
// a copy whose SHA-256 is not the one MANIFEST.sha256 lists: the bag is removed again and
// ToolError "SHA-256 mismatch for " + source + " (expected " + listed + ", got " + copy's +
// "): the archive does not match MANIFEST.sha256, so no bag was written; run \"ostrandvale-cli
// repair " + archive + "\" and export it again".
BagExportResult exportBag(const std::filesystem::path& archiveDir, const std::filesystem::path& bagDir);

// '%' -> "%25", CR -> "%0D", LF -> "%0A"; everything else copied.
std::string percentEncodeManifestPath(std::string_view text);

// Every CR and every LF becomes one blank, so a value stays on its tag line.
std::string flattenTagValue(std::string_view text);

}  // namespace ovl::archive
