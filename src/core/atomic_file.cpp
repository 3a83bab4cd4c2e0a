#include "core/atomic_file.h"

#include <atomic>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/process_id.h"

namespace ovl {
namespace {

constexpr std::string_view temporaryMarker = ".ostrandvale-tmp.";
constexpr int temporaryNameAttempts = 100;
constexpr std::size_t maxBytesPerWrite = 0xFFFFFFFFu;
constexpr unsigned fileMode = 0644;

// Taken once per attempt; the process id in the name keeps processes apart.
std::atomic<std::uint32_t> temporaryCounter{0};

bool isFileExists(int error) { return error == static_cast<int>(std::errc::file_exists); }
bool isNotFound(int error) { return error == static_cast<int>(std::errc::no_such_file_or_directory); }

std::string withLabel(std::string_view what, std::string_view label) {
    std::string text(what);
    text += label;
    return text;
}

// A write that reported nothing written counts as an I/O fault of the medium.
int writeError(int error) {
    return error == platform::zeroByteWrite ? static_cast<int>(std::errc::io_error) : error;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void syncFolderOf(const std::filesystem::path& path, std::string_view description) {
    const int error = platform::syncFolder(path.parent_path());
    if (error != 0) platform::throwSystemError(error, std::string(description));
}

// Creates the folder after its missing parents; each new folder's entry is flushed too, so that
// files later made durable inside it cannot vanish with it.
int makeFolderChain(const std::filesystem::path& folder, bool& created) {
    created = false;
    bool existed = false;
    int error = platform::makeFolder(folder, existed);
    if (isNotFound(error)) {
        const std::filesystem::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) return error;
        bool parentCreated = false;
        error = makeFolderChain(parent, parentCreated);
        if (error != 0) return error;
        error = platform::makeFolder(folder, existed);
    }
    if (error != 0 || existed) return error;
    created = true;
    return platform::syncFolder(folder.parent_path());
}

}  // namespace

std::filesystem::path atomicTemporaryPath(const std::filesystem::path& target, int processId,
                                          std::uint32_t counter) {
    std::string name = target.filename().native();
    name += temporaryMarker;
    name += std::to_string(processId);
    name += '.';
    name += std::to_string(counter);
    return target.parent_path() / name;
}

bool isAtomicTemporaryName(std::string_view fileName) {
    const std::size_t at = fileName.rfind(temporaryMarker);
    if (at == std::string_view::npos) return false;
    const std::string_view rest = fileName.substr(at + temporaryMarker.size());
    const std::size_t dot = rest.find('.');
    return dot != std::string_view::npos && allDigits(rest.substr(0, dot)) &&
           allDigits(rest.substr(dot + 1));
}

void writeFileAtomically(const std::filesystem::path& target, const void* data, std::size_t length,
                         std::string_view label) {
    const std::filesystem::path folder = target.parent_path();
    if (folder.empty()) throw ToolError("atomic file target has no parent: " + pathToUtf8(target));

    const int processId = platform::currentProcessId();
    platform::FileHandle file;
    std::filesystem::path temporary;
    for (int attempt = 0;; ++attempt) {
        if (attempt == temporaryNameAttempts) {
            throw ToolError(withLabel("could not allocate a unique temporary file for ", label));
        }
        temporary = atomicTemporaryPath(target, processId, temporaryCounter.fetch_add(1));
        const int error = platform::createExclusive(temporary, file);
        if (error == 0) break;
        if (!isFileExists(error)) {
            platform::throwSystemError(error, withLabel("creating temporary file for ", label));
        }
    }

    // Written whole and flushed once before it can take the target's name; the mode is set
    // explicitly so that an unelevated reader can open what a root capture wrote.
    int error = 0;
    if (length > 0) error = writeError(platform::writeAll(file.get(), data, length, maxBytesPerWrite));
    if (error == 0) error = platform::setMode(file.get(), fileMode);
    if (error == 0) error = platform::syncFile(file.get());
    const int closeError = file.close();
    if (error == 0) error = closeError;
    if (error != 0) {
        platform::removeFile(temporary);
        platform::throwSystemError(error, withLabel("writing temporary file for ", label));
    }

    error = platform::renameFile(temporary, target);
    if (error != 0) {
        platform::removeFile(temporary);
        platform::throwSystemError(error, withLabel("committing ", label));
    }
    syncFolderOf(target, withLabel("committing ", label));
}

void writeStringAtomically(const std::filesystem::path& target, std::string_view text,
                           std::string_view label) {
    writeFileAtomically(target, text.data(), text.size(), label);
}

void appendFileLocked(const std::filesystem::path& path, std::string_view bytes, std::string_view label) {
    platform::FileHandle file;
    bool created = false;
    int error = platform::openForAppend(path, file, created);
    if (error == 0 && created) error = platform::setMode(file.get(), fileMode);
    if (error != 0) platform::throwSystemError(error, withLabel("opening ", label));

    error = platform::lockExclusive(file.get());
    if (error != 0) platform::throwSystemError(error, withLabel("locking ", label));

    // The descriptor appends, so every write lands at the end of the file as it is under the lock.
    auto fail = [&](int code, std::string_view what) {
        platform::unlock(file.get());
        if (code == platform::zeroByteWrite) throw ToolError(withLabel("zero-byte write to ", label));
        platform::throwSystemError(code, withLabel(what, label));
    };
    error = platform::writeAll(file.get(), bytes.data(), bytes.size(), maxBytesPerWrite);
    if (error != 0) fail(error, "appending ");
    error = platform::syncFile(file.get());
    if (error == 0 && created) error = platform::syncFolder(path.parent_path());
    if (error != 0) fail(error, "flushing ");
    error = platform::unlock(file.get());
    if (error != 0) platform::throwSystemError(error, withLabel("unlocking ", label));
}

void flushFileToStableStorage(const std::filesystem::path& path) {
    platform::FileHandle file;
    int error = platform::openExistingForSync(path, file);
    if (error != 0) platform::throwSystemError(error, "open for flush: " + pathToUtf8(path));
    error = platform::syncFile(file.get());
    if (error != 0) {
        file.close();
        platform::throwSystemError(error, "flush to stable storage: " + pathToUtf8(path));
    }
}

void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string_view description) {
    const int error = platform::renameFile(from, to);
    if (error != 0) platform::throwSystemError(error, std::string(description));
    syncFolderOf(to, description);
    if (from.parent_path() != to.parent_path()) syncFolderOf(from, description);
}

bool ensureDirectory(const std::filesystem::path& path) {
    // "a/b/" names the folder "a/b".
    const std::filesystem::path folder = path.has_filename() ? path : path.parent_path();
    bool created = false;
    const int error = makeFolderChain(folder, created);
    if (error != 0) {
        throw ToolError("failed to create directory " + pathToUtf8(path) + ": " +
                        std::generic_category().message(error));
    }
    return created;
}

}  // namespace ovl
