#include "integrity/kept_chunk.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "archive/bounded_file.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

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
// file (a pipe swapped in is refused by the open, without blocking).
bool fileMatches(const std::filesystem::path& path, std::uint64_t size, const std::string& sha256) {
    platform::FileStatus status;
    if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular ||
        status.size != size) {
        return false;
    }
    try {
        return archive::sha256File(path) == sha256;
    } catch (const ToolError&) {
        return false;
    }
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

void settleRecord(const std::filesystem::path& folder, const Record& record,
                  const std::function<bool(const std::string&)>& checksOut) {
    const std::filesystem::path chunkPath = folder / core::pathFromUtf8(record.chunk);
    const std::filesystem::path copyPath = folder / core::pathFromUtf8(record.copy);
    const std::string chunkText = core::pathToUtf8(chunkPath);
    bool back = true;
    if (fileMatches(copyPath, record.size, record.sha256)) {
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
        back = checksOut(record.chunk) || fileMatches(chunkPath, record.size, record.sha256);
        if (!back) {
            core::logWarn("The copy of " + chunkText +
                          " kept before a recovery engine run that did not finish is gone or not whole; the "
                          "recovery engine's backups of the chunk are kept");
        }
    }
    if (back) removeEngineBackups(folder, record.chunk, record.backups);
}

}  // namespace

bool isEngineBackupName(const std::string& name, const std::string& chunk) {
    if (name.size() <= chunk.size() + 1 || name.compare(0, chunk.size() + 1, chunk + ".") != 0) return false;
    return core::isDecimalDigits(std::string_view(name).substr(chunk.size() + 1));
}

std::string keptRecordName(const std::string& copyName) {
    return copyName.substr(0, copyName.size() - kCopySuffix.size()) + std::string(kRecordSuffix);
}

KeptChunk::KeptChunk(const std::filesystem::path& chunkPath, std::vector<std::string> namesBefore)
    : chunkPath_(chunkPath), namesBefore_(std::move(namesBefore)) {
    platform::FileStatus status;
    if (platform::fileStatus(chunkPath, status) != 0 || status.kind != platform::FileStatus::Kind::regular) return;
    const std::filesystem::path folder = chunkPath.parent_path();
    copy_.emplace(createRepairTemporary(folder));
    Record record;
    record.chunk = core::pathToUtf8(chunkPath.filename());
    record.copy = core::pathToUtf8(copy_->path().filename());
    record.size = copyToRepairTemporary(chunkPath, copy_->path(), chunkPath);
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

void settleKeptChunks(const std::filesystem::path& folder, const std::set<std::string>& chunks,
                      const std::function<bool(const std::string& chunk)>& checksOut) {
    std::vector<std::string> names;
    if (platform::listFolder(folder, names) != 0) return;
    for (const std::string& name : names) {
        if (name.substr(0, kCopyPrefix.size()) != kCopyPrefix || !std::string_view(name).ends_with(kRecordSuffix))
            continue;
        const std::filesystem::path path = folder / core::pathFromUtf8(name);
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        std::string text;
        int error = 0;
        std::optional<Record> record;
        if (archive::readFileBounded(path, kMaxRecordBytes, text, error) == archive::BoundedReadStatus::ok) {
            record = parseRecord(text);
        }
        if (record && keptRecordName(record->copy) == name && chunks.contains(record->chunk)) {
            settleRecord(folder, *record, checksOut);
        }
        removeNamed(path, "leftover repair temporary");
    }
}

}  // namespace ovl::integrity
