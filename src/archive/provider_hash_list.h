// Comparing an archive with the checksum listing that a provider publishes for its copy of
// it, in SHA-256, SHA-1 or MD5. The archive's own listing in that algorithm is
// "MANIFEST.sha256", or "MANIFEST.sha1" / "MANIFEST.md5", written on first use under the guard
// of the survival documents and then covered by "MANIFEST.sha256".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/hash_listing.h"
#include "core/digest.h"

namespace ovl::archive {

struct ProviderHashCheck {
    core::HashAlgorithm algorithm = core::HashAlgorithm::SHA256;
    bool listingCreated = false;                 // the archive's listing was written by this check
    std::uint64_t matching = 0;                  // archive entries whose digest equals the provider's
    std::vector<std::string> differing;          // listed by both with different digests
    std::vector<std::string> missingAtProvider;  // in the archive listing only (root "MANIFEST.*" excepted)
    std::vector<std::string> notInArchive;       // in the provider's listing only (root "MANIFEST.sha256",
                                                 // "MANIFEST.sha1", "MANIFEST.md5" and "archive.log" excepted)
};

// Writes the SHA-1 or MD5 listing of the archive ("MANIFEST.sha1" / "MANIFEST.md5"): the files
// of "MANIFEST.sha256" in the same order, without the root "MANIFEST.sha256", "MANIFEST.sha1",
// "MANIFEST.md5" and "archive.log". Throws ToolError "MANIFEST.sha256 is written by the archive
// itself" for SHA-256.
void writeHashListing(const std::filesystem::path& archiveDir, core::HashAlgorithm algorithm);

// The whole file (at most kMaxHashListingBytes); throws ToolError "cannot read " + description
// + ": " + path.
std::string readListingFile(const std::filesystem::path& path, std::string_view description);

// readListingFile ("hash listing") parsed with the file's name as the label.
HashListing readHashListing(const std::filesystem::path& path, core::HashAlgorithm algorithm);

// Compares the provider's listing with the archive's listing in that algorithm, creating the
// SHA-1 or MD5 listing first when it does not exist. The archive's listing is read and parsed
// before the provider's, except where it has to be written: the provider's is then read and
// parsed before that, so a listing that fails changes nothing. Throws ToolError.
ProviderHashCheck checkProviderHashes(const std::filesystem::path& archiveDir,
                                      const std::filesystem::path& providerListing, core::HashAlgorithm algorithm);

// One sentence for a person; `date` is the UTC date (YYYY-MM-DD).
std::string describeProviderCheck(const ProviderHashCheck& check, std::string_view date);

}  // namespace ovl::archive
