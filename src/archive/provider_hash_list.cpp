/*
 * Compares two listings of path and digest in one algorithm, the archive's own and a provider's,
 * and words the outcome for a person. Archive entries are sorted into matching, differing and
 * missing ones, and a second loop collects what only the provider lists. When the archive has no
 * SHA-1 or MD5 listing yet, one is written while the folder lock is held, and MANIFEST.sha256 is
 * rebuilt straight after so that it covers the new file. The check itself only gathers results;
 * describeProviderCheck turns them into text.
 */
#include "archive/provider_hash_list.h"

#include <system_error>

#include "archive/archive_folder_lock.h"
#include "archive/archive_guides.h"
#include "archive/archive_own_files.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list.h"
#include "archive/checksum_list_text.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/inherited_ownership.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

// "a.bin" or "a.bin, ..." after the count of a finding.
std::string firstOf(const std::vector<std::string>& paths) { return paths.front() + (paths.size() > 1 ? ", ..." : ""); }

}  // namespace

// Writes the listing and nothing else. MANIFEST.sha256 does not know the new file until the caller
// rebuilds it, as checkProviderHashes does with replaceChecksumList.
void writeHashListing(const std::filesystem::path& archiveDir, core::HashAlgorithm algorithm) {
    if (core::digestTextName(algorithm) == "sha256")
        throw ToolError("MANIFEST.sha256 is written by the archive itself");
    // Both names are left out whichever listing is being made. A listing cannot hold its own
    // digest, and this way neither depends on the other or on which was written first.
    const std::string sha1Name = hashListingFileName(core::HashAlgorithm::SHA1);
    const std::string md5Name = hashListingFileName(core::HashAlgorithm::MD5);
    // The files MANIFEST.sha256 takes for the archive's own, once rebuilt after this listing.
    const auto files = listOwnArchiveFiles(archiveDir, {kChecksumListName, sha1Name, md5Name, kArchiveLogName}).taken;
    std::string text;
    // Only a size hint; longer paths simply make the string grow.
    text.reserve(files.size() * 80);
    // Each file is read and hashed in turn while the text grows in memory. The write comes after
    // the last file, so a failure on the way leaves an earlier listing as it was.
    for (const auto& file : files) appendChecksumLine(text, hashFile(file.path, algorithm), file.relative);
    const std::string name = hashListingFileName(algorithm);
    core::writeStringAtomically(archiveDir / name, text, name);
}

std::string readListingFile(const std::filesystem::path& path, std::string_view description) {
    std::string text;
    int error = 0;
    // Every status but ok ends in the same error, a file above the size limit included, so the
    // caller gets either the whole text or an exception.
    if (readFileBounded(path, kMaxHashListingBytes, text, error) != BoundedReadStatus::ok) {
        throw ToolError("cannot read " + std::string(description) + ": " + core::pathToUtf8(path));
    }
    return text;
}

HashListing readHashListing(const std::filesystem::path& path, core::HashAlgorithm algorithm) {
    const std::string text = readListingFile(path, "hash listing");
    // Only the file's name, not its full path, goes to the parser as the label.
    return parseHashListing(text, algorithm, core::pathToUtf8(path.filename()));
}

ProviderHashCheck checkProviderHashes(const std::filesystem::path& archiveDir,
                                      const std::filesystem::path& providerListing, core::HashAlgorithm algorithm) {
    ProviderHashCheck check;
    check.algorithm = algorithm;
    const std::string listingName = hashListingFileName(algorithm);
    const std::filesystem::path listingPath = archiveDir / listingName;

    // The archive's side first, then the provider's: an archive without its listing of this
    // algorithm gains one (covered by MANIFEST.sha256) before the provider's is read.
    platform::FileStatus listingStatus;
    platform::fileStatusRefusingLinks(listingPath, listingStatus);
    // Anything but a regular file under the listing's name counts as no listing.
    if (listingStatus.kind != platform::FileStatus::Kind::regular) {
        // A missing SHA-256 list cannot be made good here: it is the archive's own checksum list,
        // and writeHashListing refuses to write it.
        if (core::digestTextName(algorithm) == "sha256") {
            throw ToolError("archive has no MANIFEST.sha256: " + core::pathToUtf8(archiveDir));
        }
        // The order matters. The lock and the ownership scope come first and last until the end of
        // this block. The guard is taken before the new listing exists and is then handed to
        // replaceChecksumList, which runs after the write so that the new file is part of the list
        // it makes.
        const ArchiveFolderLock held(archiveDir);
        const core::ArchiveOwnershipScope ownership(archiveDir);
        const ChecksumGuard guard = preflightSurvivalDocuments(archiveDir);
        writeHashListing(archiveDir, algorithm);
        replaceChecksumList(archiveDir, guard);
        check.listingCreated = true;
    }

    const HashListing archive = parseHashListing(readListingFile(listingPath, listingName), algorithm, listingName);
    const HashListing provider = readHashListing(providerListing, algorithm);

    // Each archive entry ends in at most one of three places: the matching count, the differing
    // list or the missing list.
    for (const auto& [path, digest] : archive) {
        const auto found = provider.find(path);
        if (found != provider.end()) {
            if (found->second == digest) {
                ++check.matching;
            } else {
                check.differing.push_back(path);
            }
        } else if (!(path.starts_with("MANIFEST.") && path.find('/') == std::string::npos)) {
            // A top-level name such as MANIFEST.sha1 is not reported when the provider lacks it,
            // while MANIFEST.d/x is, because it holds a slash. The exception covers absence only:
            // a MANIFEST file that both sides list with different digests still counts as
            // differing.
            check.missingAtProvider.push_back(path);
        }
    }
    // The names the archive's listings leave out are part of the archive all the same.
    const std::string sha1Name = hashListingFileName(core::HashAlgorithm::SHA1);
    const std::string md5Name = hashListingFileName(core::HashAlgorithm::MD5);
    // The other direction. Only exact top-level names are excepted here, so sub/archive.log in the
    // provider's listing is reported when the archive does not list it.
    for (const auto& [path, digest] : provider) {
        if (archive.contains(path) || path == kChecksumListName || path == kArchiveLogName || path == sha1Name ||
            path == md5Name) {
            continue;
        }
        check.notInArchive.push_back(path);
    }
    return check;
}

// With 8 matching, a.bin differing and b.bin missing, the part after the date reads "8 of 10 files
// match; 1 differ (a.bin); 1 missing at the provider (b.bin)."
std::string describeProviderCheck(const ProviderHashCheck& check, std::string_view date) {
    std::string text = "Checked from the provider's " + std::string(core::digestTextName(check.algorithm)) +
                       " hashes on " + std::string(date) + ": ";
    // Files that only the provider lists do not count against the archive, so the wording "all ...
    // match" remains possible beside them.
    if (check.differing.empty() && check.missingAtProvider.empty()) {
        text += "all " + std::to_string(check.matching) + " files match";
    } else {
        // The total is the number of archive entries that were judged: 8 + 1 + 1 = 10 in the
        // example above. Top-level MANIFEST files missing at the provider and files foreign to the
        // archive are not in it.
        const std::uint64_t compared = check.matching + check.differing.size() + check.missingAtProvider.size();
        text += std::to_string(check.matching) + " of " + std::to_string(compared) + " files match";
        if (!check.differing.empty()) {
            // firstOf() reads the first element, so it may only be called on a list that is not
            // empty; the tests here and below see to that.
            text += "; " + std::to_string(check.differing.size()) + " differ (" + firstOf(check.differing) + ")";
        }
        if (!check.missingAtProvider.empty()) {
            text += "; " + std::to_string(check.missingAtProvider.size()) + " missing at the provider (" +
                    firstOf(check.missingAtProvider) + ")";
        }
    }
    // Added after either wording, since extra files at the provider are worth a mention even when
    // everything matches.
    if (!check.notInArchive.empty()) {
        text += "; " + std::to_string(check.notInArchive.size()) + " listed file(s) are not part of this archive";
    }
    return text + ".";
}

}  // namespace ovl::archive
