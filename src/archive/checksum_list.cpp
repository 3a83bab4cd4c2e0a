#include "archive/checksum_list.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_file_walk.h"
#include "archive/archive_own_files.h"
#include "archive/archive_owners.h"
#include "archive/archive_status.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/written_files.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

constexpr std::string_view kRecoveryName = "RECOVERY.md";
constexpr std::string_view kReadmeName = "README.txt";
// A capture keeps its completed journal until this list exists, then removes it: the list
// must not name a file that is about to disappear.
using core::kCaptureJournalName;

[[noreturn]] void refuse(const std::string& why) {
    throw ToolError("refusing to replace MANIFEST.sha256 because " + why);
}

// Opens the file and learns its size and modification time from the open file, so that what is
// hashed is what was looked at; false when it cannot be opened or its status read.
bool openWithStatus(const std::filesystem::path& path, platform::FileHandle& file, std::uint64_t& size,
                    std::filesystem::file_time_type& modified) {
    if (platform::openForReading(path, file) != 0 || platform::openFileSize(file.get(), size) != 0) return false;
    // The open file's own entry: no name inside the archive is looked up again.
    return platform::openFileModifiedTime(file.get(), modified) == 0;
}

// The digest of the bytes this command wrote to the open file, when it is the one written there:
// what a name holds by the time the list is built is not read again.
std::optional<std::string> writtenDigestOf(const std::filesystem::path& path, int fd) {
    platform::FileStatus status;
    if (platform::openFileStatus(fd, status) != 0) return std::nullopt;
    return core::writtenDigest(path, status.device, status.node, status.changed);
}

// The file's digest: that of the bytes this command wrote, else taken from `digests` when its
// size and modification time are those it had when it was hashed; the digest taken is recorded
// for the next build.

std::string digestOf(const ArchiveFile& file, ChecksumListDigests* digests) {
    platform::FileHandle handle;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified;
    // A file that cannot be opened or whose status cannot be read is hashed (and fails there
    // with the hash's message, or the refusal of a link).
    if (!openWithStatus(file.path, handle, size, modified)) return sha256File(file.path);
    if (std::optional<std::string> written = writtenDigestOf(file.path, handle.get())) return *written;
    if (digests == nullptr) return sha256OpenFile(handle.get(), file.path);
    const auto known = digests->files.find(file.relative);
    if (known != digests->files.end() && known->second.size == size && known->second.modified == modified) {
        return known->second.digest;
    }
    std::string digest = sha256OpenFile(handle.get(), file.path);
    digests->files[file.relative] = {digest, size, modified};
    return digest;
}

// The SHA-256 of the list as it stands, read as the door saw it (checked_file.h); "" when it
// cannot be read whole.
std::string listSha256Now(const std::filesystem::path& archiveDir) {
    std::string text;
    int error = 0;
    if (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, error) !=
        BoundedReadStatus::ok) {
        return {};
    }
    return core::sha256Hex(text.data(), text.size());
}

struct GuardedDigest {
    std::string digest;
    const std::string* listed = nullptr;  // the digest it must have, when the list holds it to one
};

// The digest a guarded build lists for a file it takes, read from a descriptor on the very file
// the walk judged. A file the prior list names must still hold its listed bytes unless this
// command wrote it there itself: the command checked the listed files before it began, and an
// account that may rename entries in a folder on the way could since have put a file of its own
// under a listed name, for the new list to vouch for. One taken at its word must also still be of
// an account that counts, as at the door. A file this command wrote is listed with the digest of
// the bytes it wrote. The status is read once the bytes are: a change time still the one this
// command left means nothing wrote the file since.
GuardedDigest guardedDigestOf(const ArchiveFile& file, const OwnArchiveFiles& own) {
    platform::FileHandle handle;
    if (platform::openForReading(file.path, handle) != 0) {
        throw ToolError("failed to open for hashing: " + core::pathToUtf8(file.path));
    }
    std::optional<std::string> written = writtenDigestOf(file.path, handle.get());
    GuardedDigest taken{written ? std::move(*written) : sha256OpenFile(handle.get(), file.path)};
    platform::FileStatus status;
    if (platform::openFileStatus(handle.get(), status) != 0 || status.device != file.device ||
        status.node != file.node) {
        refuse(file.relative + " was replaced while the new inventory was being built; run the command again");
    }
    const auto listed = own.listed.find(file.relative);
    if (listed == own.listed.end() || core::wasWrittenHere(file.path, status.device, status.node, status.changed)) {
        return taken;
    }
    if (takenAtItsWord(file.relative)) requireOwnOpenFile(handle.get(), own.owners, file.relative);
    taken.listed = &listed->second;
    return taken;
}

void buildList(const std::filesystem::path& archiveDir, const ChecksumGuard* guard, ChecksumListDigests* digests) {
    // Without a manifest and a list of its own the archive cannot be made whole: the walk refuses
    // them and the list stays as it was.
    const OwnArchiveFiles own =
        listOwnArchiveFiles(archiveDir, {kChecksumListName, kArchiveLogName, kCaptureJournalName});
    // The listed digests held to below are those of the list the guard took.
    if (guard != nullptr && own.listSha256 != guard->priorListSha256) {
        refuse("the prior checksum list changed while the new inventory was being built");
    }
    const std::vector<ArchiveFile>& files = own.taken;
    std::string text;
    text.reserve(files.size() * 100);
    bool recoveryMet = false;
    bool readmeMet = false;
    for (const auto& file : files) {
        const GuardedDigest taken =
            guard != nullptr ? guardedDigestOf(file, own) : GuardedDigest{digestOf(file, digests)};
        const std::string& digest = taken.digest;
        if (guard != nullptr) {
            const std::string* expected = nullptr;
            if (file.relative == kRecoveryName) {
                expected = &guard->recoverySha256;
                recoveryMet = true;
            } else if (file.relative == kReadmeName) {
                expected = &guard->readmeSha256;
                readmeMet = true;
            }
            if (expected != nullptr && digest != *expected) {
                refuse("protected " + file.relative + " changed while the new inventory was being built");
            }
        }
        if (taken.listed != nullptr && digest != *taken.listed) {
            refuse(file.relative +
                   " changed while the new inventory was being built; take it from another copy of this archive, "
                   "then run the command again");
        }
        appendChecksumLine(text, digest, file.relative);
    }
    if (guard != nullptr) {
        if (!recoveryMet || !readmeMet) {
            refuse("a protected RECOVERY.md or README.txt disappeared while the new inventory was being built");
        }
        if (listSha256Now(archiveDir) != guard->priorListSha256) {
            refuse("the prior checksum list changed while the new inventory was being built");
        }
    }
    core::writeStringAtomically(archiveDir / kChecksumListName, text, kChecksumListName);
    // The archive's own files are listed, so that they verify once the others are moved out.
    if (!own.foreign.empty()) throw ForeignFilesError(foreignFilesProblem(own.foreign));
}

}  // namespace

void buildChecksumList(const std::filesystem::path& archiveDir, const ChecksumGuard* guard) {
    buildList(archiveDir, guard, nullptr);
}

void noteWrittenDigest(ChecksumListDigests& digests, const std::filesystem::path& archiveDir,
                       const std::string& relative, std::uint64_t size, const std::string& digest) {
    platform::FileHandle file;
    std::uint64_t found = 0;
    std::filesystem::file_time_type modified;
    if (!openWithStatus(archiveDir / core::pathFromUtf8(relative), file, found, modified) || found != size) return;
    digests.files[relative] = {digest, size, modified};
}

void buildChecksumListUnguarded(const std::filesystem::path& archiveDir, ChecksumListDigests* digests) {
    buildList(archiveDir, nullptr, digests);
}

void replaceChecksumList(const std::filesystem::path& archiveDir, const ChecksumGuard& guard) {
    if (listSha256Now(archiveDir) != guard.priorListSha256) {
        refuse("the prior checksum list changed during this operation");
    }
    for (const auto& [name, expected] :
         {std::pair{kRecoveryName, &guard.recoverySha256}, std::pair{kReadmeName, &guard.readmeSha256}}) {
        std::string digest;
        try {
            digest = sha256File(archiveDir / name);
        } catch (const ToolError& e) {
            refuse("protected " + std::string(name) + " is unreadable: " + e.what());
        }
        if (digest != *expected) refuse("protected " + std::string(name) + " changed after preflight");
    }
    buildChecksumList(archiveDir, &guard);
}

std::string writeStatusBesideList(const std::filesystem::path& archiveDir, std::string_view state,
                                  std::string_view detail) {
    const std::filesystem::path listPath = archiveDir / kChecksumListName;
    platform::FileStatus list;
    if (platform::fileStatusRefusingLinks(listPath, list) == 0 && list.kind == platform::FileStatus::Kind::missing) {
        writeArchiveStatus(archiveDir, state, detail);
        return {};
    }
    std::string text;
    int readError = 0;
    std::string reason;
    std::vector<ChecksumLine> lines;
    try {
        if (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, readError) ==
            BoundedReadStatus::ok) {
            lines = parseStrictChecksumList(text, reason);
        }
    } catch (const AnotherAccountsFileError&) {
        // Another account's list stays theirs, and as they wrote it (archive_owners.h).
    }
    const auto entry = std::find_if(lines.begin(), lines.end(),
                                    [](const ChecksumLine& line) { return line.path == kArchiveStatusFileName; });
    if (!reason.empty() || entry == lines.end()) {
        core::logWarn(std::string(kArchiveStatusFileName) + " is left as it was: " + std::string(kChecksumListName) +
                      " could not list a new one");
        return {};
    }
    const std::size_t at = static_cast<std::size_t>(entry->digest.data() - text.data());
    // The digest of the bytes written: whatever stands at the name by now is not read.
    const std::string status = writeArchiveStatus(archiveDir, state, detail);
    text.replace(at, kSha256HexLength, core::sha256Hex(status.data(), status.size()));
    core::writeStringAtomically(listPath, text, kChecksumListName);
    return core::sha256Hex(text.data(), text.size());
}

}  // namespace ovl::archive
