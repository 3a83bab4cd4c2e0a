#include "archive/checksum_verification.h"

#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive_file_walk.h"
#include "archive/archive_path_rules.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/control.h"
#include "core/limited_read.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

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
// device, before anything of it is opened; its size, 0 when it is missing (it then fails when
// hashed). Where the path leads is the boundary's to decide: a link inside it is refused there,
// never followed, and one standing at the listed name is named as the member itself; outside
// every boundary a link is no regular file either.
std::uint64_t checkListedPath(const std::filesystem::path& archiveDir, const std::string& path) {
    if (!isSafeListedPath(path)) refuseUnsafe(path, "");
    const std::filesystem::path file = archiveDir / std::filesystem::path(path);
    platform::FileStatus status;
    const int error = memberStatusRefusingItsLink(file, status);
    if (error == 0 && status.kind != platform::FileStatus::Kind::missing &&
        status.kind != platform::FileStatus::Kind::regular) {
        refuseUnsafe(path, "not a regular file");
    }
    return error == 0 ? status.size : 0;
}

[[noreturn]] void refuseSize(const std::string& path, std::uint64_t recorded, const std::string& found) {
    throw ToolError("chunk " + path + " size mismatch: manifest says " + std::to_string(recorded) + " but file is " +
                    found);
}

}  // namespace

std::string missingChecksumListMessage(const std::filesystem::path& archiveDir) {
    return "MANIFEST.sha256 not found in " + core::pathToUtf8(archiveDir);
}

std::string recordedSizeKey(std::string_view path) {
    return std::filesystem::path(path).lexically_normal().generic_string();
}

std::uint64_t verifyArchiveChecksums(const std::filesystem::path& archiveDir, const ChecksumProgress& progress,
                                     const RecordedSizes& recorded) {
    std::string text;
    int readError = 0;
    switch (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, readError)) {
        case BoundedReadStatus::ok:
            break;
        case BoundedReadStatus::tooLarge:
            throw ToolError("MANIFEST.sha256 is too large to be a checksum list: " + core::pathToUtf8(archiveDir));
        case BoundedReadStatus::cannotOpen:
        case BoundedReadStatus::readError:
            throw ToolError(missingChecksumListMessage(archiveDir));
    }

    // The whole list is read and its paths checked before any file is hashed. The program never
    // lists a path twice, and every other reader of the list refuses one listed twice: a repeat
    // is a fault of the list, not a file to hash again.
    std::vector<VerificationEntry> entries;
    std::unordered_set<std::string> listed;
    std::uint64_t total = 0;
    for (const auto& line : parseTolerantChecksumList(text)) {
        VerificationEntry entry{std::string(line.digest), std::string(line.path), 0};
        if (!listed.insert(entry.path).second) {
            throw ToolError("MANIFEST.sha256 contains duplicate entry: " + entry.path);
        }
        entry.size = checkListedPath(archiveDir, entry.path);
        total += entry.size;
        entries.push_back(std::move(entry));
    }

    std::uint64_t done = 0;
    std::uint64_t count = 0;
    for (const auto& entry : entries) {
        core::throwIfCancelled("archive verification");
        // A member larger than the manifest records is damaged whatever it holds: it is never
        // read past that size.
        std::uint64_t limit = core::kNoReadLimit;
        if (const auto size = recorded.find(recordedSizeKey(entry.path)); size != recorded.end()) {
            limit = size->second;
            if (entry.size > limit) refuseSize(entry.path, limit, std::to_string(entry.size) + " bytes");
        }
        const std::optional<std::string> found =
            sha256FileWithin(archiveDir / std::filesystem::path(entry.path), limit);
        if (!found) refuseSize(entry.path, limit, "larger");
        const std::string& digest = *found;
        if (digest != entry.digest) {
            throw ToolError("SHA-256 mismatch for " + entry.path + " (expected " + entry.digest + ", got " + digest +
                            ")");
        }
        done += entry.size;
        if (progress) progress(done, total);
        ++count;
    }

    // A FIFO, socket or device node is no file the program ever writes, and no list can hold
    // one: under a name the list does not know it fails as a regular file there would.
    const auto unlisted =
        firstUnlistedMember(archiveDir, [&listed](const std::string& relative) { return listed.contains(relative); });
    if (unlisted) {
        throw ToolError("extra file not listed in MANIFEST.sha256: " + unlisted->relative +
                        (unlisted->regular ? "" : " (not a regular file)"));
    }
    return count;
}

std::optional<ArchiveFile> firstUnlistedMember(const std::filesystem::path& archiveDir,
                                               const std::function<bool(const std::string&)>& isListed) {
    for (auto& file : listArchiveMembers(archiveDir, {kChecksumListName, kArchiveLogName})) {
        if (!isListed(file.relative)) return std::move(file);
    }
    return std::nullopt;
}

}  // namespace ovl::archive
