#include "integrity/kept_chunk.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/limited_read.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/link_count.h"

namespace ovl::integrity {
namespace {

constexpr std::string_view kRecordHeader = "ostrandvale kept chunk 1";
constexpr std::string_view kCopyPrefix = ".ovl-repair-";
constexpr std::string_view kCopySuffix = ".tmp";
constexpr std::string_view kRecordSuffix = ".kept.tmp";
// A record names a few files; anything larger is no record of ours.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

// ".ovl-repair-<digits>-<digits>.tmp": the name createRepairTemporary gives.
bool isRepairTemporaryName(std::string_view name) {
    if (name.substr(0, kCopyPrefix.size()) != kCopyPrefix || !name.ends_with(kCopySuffix)) return false;
    const std::string_view middle =
        name.substr(kCopyPrefix.size(), name.size() - kCopyPrefix.size() - kCopySuffix.size());
    const std::size_t dash = middle.find('-');
    return dash != std::string_view::npos && core::isDecimalDigits(middle.substr(0, dash)) &&
           core::isDecimalDigits(middle.substr(dash + 1));
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (const int error = platform::listFolder(folder, names); error != 0) {
        platform::throwSystemError(error, "cannot list " + core::pathToUtf8(folder));
    }
    return names;
}

// Removes the chunk's engine backups that are not among `before`, so that no list or replica
// carries them.
void removeEngineBackups(const std::filesystem::path& folder, const std::string& chunk,
                         const std::vector<std::string>& before) {
    for (const std::string& name : folderNames(folder)) {
        if (!isEngineBackupName(name, chunk) || std::find(before.begin(), before.end(), name) != before.end()) {
            continue;
        }
        const std::filesystem::path path = folder / core::pathFromUtf8(name);
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        if (const int error = platform::removeFile(path); error != 0) {
            platform::throwSystemError(error,
                                       "failed to remove the recovery engine's backup " + core::pathToUtf8(path));
        }
        core::logInfo("Removed the recovery engine's backup " + core::pathToUtf8(path));
    }
}

void removeNamed(const std::filesystem::path& path, const std::string& what) {
    const int error = platform::removeFile(path);
    if (error != 0 && !platform::isNotFoundError(error)) {
        platform::throwSystemError(error, "failed to remove " + what + " " + core::pathToUtf8(path));
    }
}

// Whether a regular file with these size and SHA-256 stands at the path; never throws for the
// file (a pipe swapped in is refused by the open, without blocking), and reads nothing past that
// size.
bool fileMatches(const std::filesystem::path& path, std::uint64_t size, const std::string& sha256) {
    platform::FileStatus status;
    if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular ||
        status.size != size) {
        return false;
    }
    try {
        return archive::sha256FileWithin(path, size) == sha256;
    } catch (const ToolError&) {
        return false;
    }
}

// The accounts whose record and copy the next pass may take for the program's own: its own
// account, and the one that may write the chunk anyway. Another account that may only add files
// to the folder (a sticky folder open to all) makes neither.
struct Makers {
    unsigned self = 0;
    unsigned chunk = 0;
    bool made(unsigned owner) const { return owner == self || owner == chunk; }
};

// The chunk's owner as it stands; where no regular file stands at its name, the folder's owner,
// who alone may put one there when others may only add their own files.
Makers makersOf(int folder, const std::filesystem::path& chunkPath) {
    Makers makers;
    makers.self = platform::effectiveUserId();
    platform::FileStatus status;
    if (platform::fileStatus(chunkPath, status) == 0 && status.kind == platform::FileStatus::Kind::regular) {
        makers.chunk = status.owner;
    } else if (platform::openFileStatus(folder, status) == 0) {
        makers.chunk = status.owner;
    } else {
        makers.chunk = makers.self;
    }
    return makers;
}

// Opens `name` in the open folder when it is a regular file (no link followed, nothing that
// blocks) with one link, as every file the program keeps is; nothing of it is read here.
bool openSingleFile(int folder, const std::string& name, platform::FileHandle& out, platform::FileStatus& status) {
    platform::FileHandle file;
    if (platform::openBelowOpenFolder(folder, core::pathFromUtf8(name), file) != 0) return false;
    std::uint64_t links = 0;
    if (platform::openFileStatus(file.get(), status) != 0 || status.kind != platform::FileStatus::Kind::regular ||
        platform::openLinkCount(file.get(), links) != 0 || links != 1) {
        return false;
    }
    out = std::move(file);
    return true;
}

struct Record {
    std::string chunk;
    std::string copy;
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<std::string> backups;
};

std::string recordText(const Record& record) {
    std::string text = std::string(kRecordHeader) + "\n";
    text += "chunk=" + record.chunk + "\n";
    text += "copy=" + record.copy + "\n";
    text += "size=" + std::to_string(record.size) + "\n";
    text += "sha256=" + record.sha256 + "\n";
    for (const std::string& backup : record.backups) text += "backup=" + backup + "\n";
    return text;
}

// The record, when it is one of ours whose names are all plain names in its folder.
std::optional<Record> parseRecord(const std::string& text) {
    Record record;
    bool header = false;
    bool sized = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;  // cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!header) {
            if (line != kRecordHeader) return std::nullopt;
            header = true;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) return std::nullopt;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (value.empty() || value.find('/') != std::string::npos || value.find('\0') != std::string::npos ||
            value == "." || value == "..") {
            return std::nullopt;
        }
        if (key == "chunk") {
            record.chunk = value;
        } else if (key == "copy") {
            record.copy = value;
        } else if (key == "size") {
            const auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), record.size);
            if (error != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
            sized = true;
        } else if (key == "sha256") {
            record.sha256 = value;
        } else if (key == "backup") {
            record.backups.push_back(value);
        } else {
            return std::nullopt;
        }
    }
    if (!header || !sized || record.chunk.empty() || record.sha256.size() != 64 || !isRepairTemporaryName(record.copy))
        return std::nullopt;
    return record;
}

// Whether the record's copy counts and is still whole: the program could have made it, it is
// no larger than the chunk's recorded size, and it has the record's size and SHA-256. Read only
// up to that size.
bool copyIsWhole(int folderFd, const std::filesystem::path& copyPath, const Record& record, std::uint64_t recordedSize,
                 const Makers& makers) {
    if (record.size > recordedSize) return false;
    platform::FileHandle copy;
    platform::FileStatus status;
    if (!openSingleFile(folderFd, record.copy, copy, status) || !makers.made(status.owner) ||
        status.size != record.size) {
        return false;
    }
    try {
        return archive::sha256OpenFileWithin(copy.get(), copyPath, record.size) == record.sha256;
    } catch (const ToolError&) {
        return false;
    }
}

void settleRecord(const std::filesystem::path& folder, int folderFd, const Record& record, std::uint64_t recordedSize,
                  const Makers& makers, const std::function<bool(const std::string&)>& checksOut) {
    const std::filesystem::path chunkPath = folder / core::pathFromUtf8(record.chunk);
    const std::filesystem::path copyPath = folder / core::pathFromUtf8(record.copy);
    const std::string chunkText = core::pathToUtf8(chunkPath);
    bool back = true;
    if (copyIsWhole(folderFd, copyPath, record, recordedSize, makers)) {
        if (checksOut(record.chunk)) {
            removeNamed(copyPath, "the copy kept of the chunk");
            core::logInfo("Removed the copy of " + chunkText +
                          " kept before a recovery engine run that did not finish: the chunk checks out");
        } else {
            core::renameReplacing(copyPath, chunkPath, "putting back the chunk kept before a recovery engine run");
            core::logWarn("Put back the copy of " + chunkText +
                          " kept before a recovery engine run that did not finish");
        }
    } else {
        back = checksOut(record.chunk) ||
               (record.size <= recordedSize && fileMatches(chunkPath, record.size, record.sha256));
        if (!back) {
            core::logWarn("The copy of " + chunkText +
                          " kept before a recovery engine run that did not finish is gone or not whole; the "
                          "recovery engine's backups of the chunk are kept");
        }
    }
    if (back) removeEngineBackups(folder, record.chunk, record.backups);
}

// The record in `name`, when it is one the program could have made for one of `chunks`: read
// through the open file, never past the budget of a record.
std::optional<Record> readOwnRecord(int folderFd, const std::filesystem::path& folder, const std::string& name,
                                    const std::map<std::string, std::uint64_t>& chunks, Makers& makers) {
    // The record names its chunk, whose owner is known only once it is read: its own owner is
    // checked against the chunk's after.
    platform::FileHandle file;
    platform::FileStatus status;
    if (!openSingleFile(folderFd, name, file, status) || status.size > kMaxRecordBytes) return std::nullopt;
    std::string text;
    core::LimitedRead read;
    const int error = core::readLimited(
        file.get(), kMaxRecordBytes, "settling kept chunks",
        [&text](const unsigned char* data, std::size_t length) {
            text.append(reinterpret_cast<const char*>(data), length);
            return 0;
        },
        read);
    if (error != 0 || read.beyondLimit || read.bytes != status.size) return std::nullopt;
    std::optional<Record> record = parseRecord(text);
    if (!record || keptRecordName(record->copy) != name || !chunks.contains(record->chunk)) return std::nullopt;
    makers = makersOf(folderFd, folder / core::pathFromUtf8(record->chunk));
    if (!makers.made(status.owner)) return std::nullopt;
    return record;
}

}  // namespace

bool isEngineBackupName(const std::string& name, const std::string& chunk) {
    if (name.size() <= chunk.size() + 1 || name.compare(0, chunk.size() + 1, chunk + ".") != 0) return false;
    return core::isDecimalDigits(std::string_view(name).substr(chunk.size() + 1));
}

std::string keptRecordName(const std::string& copyName) {
    return copyName.substr(0, copyName.size() - kCopySuffix.size()) + std::string(kRecordSuffix);
}

KeptChunk::KeptChunk(const std::filesystem::path& chunkPath, std::uint64_t recordedSize,
                     std::vector<std::string> namesBefore)
    : chunkPath_(chunkPath), namesBefore_(std::move(namesBefore)) {
    platform::FileStatus status;
    if (platform::fileStatus(chunkPath, status) != 0 || status.kind != platform::FileStatus::Kind::regular) return;
    const std::filesystem::path folder = chunkPath.parent_path();
    copy_.emplace(createRepairTemporary(folder));
    Record record;
    record.chunk = core::pathToUtf8(chunkPath.filename());
    record.copy = core::pathToUtf8(copy_->path().filename());
    record.size = copyToRepairTemporary(chunkPath, copy_->path(), chunkPath, recordedSize).bytes;
    record.sha256 = archive::sha256File(copy_->path());
    for (const std::string& name : namesBefore_) {
        if (isEngineBackupName(name, record.chunk)) record.backups.push_back(name);
    }
    // The copy is flushed; from the moment its record is, the copy is the chunk's to the next
    // pass, should this one be killed.
    const std::filesystem::path recordPath = folder / core::pathFromUtf8(keptRecordName(record.copy));
    core::writeStringAtomically(recordPath, recordText(record), "record of a kept chunk");
    record_ = recordPath;
}

KeptChunk::~KeptChunk() {
    // Once recorded, the copy may be the only good one: it stays for the next pass to settle.
    if (copy_ && !record_.empty()) copy_->release();
}

void KeptChunk::removeRecord() {
    if (record_.empty()) return;
    removeNamed(record_, "the record of a kept chunk");
    record_.clear();
}

void KeptChunk::putBack() {
    if (copy_) {
        core::renameReplacing(copy_->path(), chunkPath_, "putting back the chunk the recovery engine failed to repair");
        copy_->release();
        copy_.reset();
    } else if (const int error = platform::removeFile(chunkPath_); error != 0 && !platform::isNotFoundError(error)) {
        platform::throwSystemError(error,
                                   "cannot remove what the recovery engine left at " + core::pathToUtf8(chunkPath_));
    }
    removeEngineBackups(chunkPath_.parent_path(), core::pathToUtf8(chunkPath_.filename()), namesBefore_);
    removeRecord();
}

void KeptChunk::settle() {
    removeEngineBackups(chunkPath_.parent_path(), core::pathToUtf8(chunkPath_.filename()), namesBefore_);
    if (copy_) {
        removeNamed(copy_->path(), "the copy kept of the chunk");
        copy_->release();
        copy_.reset();
    }
    removeRecord();
}

void settleKeptChunks(const std::filesystem::path& folder, const std::map<std::string, std::uint64_t>& chunks,
                      const std::function<bool(const std::string& chunk)>& checksOut) {
    std::vector<std::string> names;
    if (platform::listFolder(folder, names) != 0) return;
    platform::FileHandle folderFd;
    if (platform::openFolder(folder, folderFd) != 0) return;
    for (const std::string& name : names) {
        if (name.substr(0, kCopyPrefix.size()) != kCopyPrefix || !std::string_view(name).ends_with(kRecordSuffix))
            continue;
        const std::filesystem::path path = folder / core::pathFromUtf8(name);
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        Makers makers;
        if (const std::optional<Record> record = readOwnRecord(folderFd.get(), folder, name, chunks, makers)) {
            settleRecord(folder, folderFd.get(), *record, chunks.at(record->chunk), makers, checksOut);
        }
        removeNamed(path, "leftover repair temporary");
    }
}

}  // namespace ovl::integrity
