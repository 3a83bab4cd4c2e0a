#include "archive/checksum_verification.h"

#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "archive/archive_file_walk.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/file_hash.h"
#include "core/control.h"
#include "core/paths.h"
#include "base/tool_error.h"

namespace ovl::archive {
namespace {

struct VerificationEntry {
    std::string digest;
    std::string path;
    std::uint64_t size = 0;
};

[[noreturn]] void refuseUnsafe(const std::string& path, std::string_view why) {
    std::string message = "unsafe archive-relative checksum path: " + path;
    if (!why.empty()) message += " (" + std::string(why) + ")";
    throw ToolError(message);
}

// Refuses a listed path that would make the pass read outside the archive or block on a
// device, before anything of it is opened. A missing file passes here and fails when hashed.
void checkListedPath(const std::filesystem::path& base, const std::filesystem::path& archiveDir,
                     const std::string& path) {
    if (!isSafeListedPath(path)) refuseUnsafe(path, "");
    const std::filesystem::path file = archiveDir / std::filesystem::path(path);
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(file, error);
    if (error || !staysInside(resolved.lexically_relative(base))) {
        refuseUnsafe(path, "it leads outside the archive directory");
    }
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        refuseUnsafe(path, "not a regular file");
}

}  // namespace

std::uint64_t verifyArchiveChecksums(const std::filesystem::path& archiveDir, const ChecksumProgress& progress) {
    std::string text;
    int readError = 0;
    switch (readFileBounded(archiveDir / kChecksumListName, kMaxChecksumListBytes, text, readError)) {
        case BoundedReadStatus::ok: break;
        case BoundedReadStatus::tooLarge:
            throw ToolError("MANIFEST.sha256 is too large to be a checksum list: " + core::pathToUtf8(archiveDir));
        case BoundedReadStatus::cannotOpen:
        case BoundedReadStatus::readError:
            throw ToolError("MANIFEST.sha256 not found in " + core::pathToUtf8(archiveDir));
    }

    // The whole list is read and its paths checked before any file is hashed.
    const std::filesystem::path base = std::filesystem::canonical(archiveDir);
    std::vector<VerificationEntry> entries;
    std::unordered_set<std::string> listed;
    std::uint64_t total = 0;
    for (const auto& line : parseTolerantChecksumList(text)) {
        VerificationEntry entry{std::string(line.digest), std::string(line.path), 0};
        checkListedPath(base, archiveDir, entry.path);
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(archiveDir / std::filesystem::path(entry.path), error);
        entry.size = error ? 0 : static_cast<std::uint64_t>(size);
        total += entry.size;
        listed.insert(entry.path);
        entries.push_back(std::move(entry));
    }

    std::uint64_t done = 0;
    std::uint64_t count = 0;
    for (const auto& entry : entries) {
        core::throwIfCancelled("archive verification");
        const std::string digest = sha256File(archiveDir / std::filesystem::path(entry.path));
        if (digest != entry.digest) {
            throw ToolError("SHA-256 mismatch for " + entry.path + " (expected " + entry.digest + ", got " + digest +
                            ")");
        }
        done += entry.size;
        if (progress) progress(done, total);
        ++count;
    }

    for (const auto& file : listArchiveFiles(archiveDir, {kChecksumListName, kArchiveLogName})) {
        if (!listed.contains(file.relative)) {
            throw ToolError("extra file not listed in MANIFEST.sha256: " + file.relative);
        }
    }
    return count;
}

}  // namespace ovl::archive
