#include "core/atomic_file.h"

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/digest.h"
#include "core/inherited_ownership.h"
#include "core/lock_wait.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/written_files.h"
#include "platform/directory_lock_holder.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "platform/process_id.h"

namespace ovl::core {
namespace {

constexpr std::string_view temporaryMarker = ".ostrandvale-tmp.";
constexpr int temporaryNameAttempts = 100;
constexpr std::size_t maxBytesPerWrite = 0xFFFFFFFFu;
// How long a locked append waits for another process's lock: another append holds it for one
// write and flush, so this is ample even on a slow share.
constexpr std::chrono::seconds kAppendLockWait{10 * 60};

// Taken once per attempt; the process id in the name keeps processes apart.
std::atomic<std::uint32_t> temporaryCounter{0};

bool isFileExists(int error) { return error == static_cast<int>(std::errc::file_exists); }
bool isNotFound(int error) { return error == static_cast<int>(std::errc::no_such_file_or_directory); }

std::string withLabel(std::string_view what, std::string_view label) {
    std::string text(what);
    text += label;
    return text;
}

// A step of the atomic writer that failed, with the folder it writes in and the system's reason
// in words: "creating temporary file for X in /a: the storage is read-only (errno 30: ...)".
[[noreturn]] void failIn(const std::filesystem::path& folder, int error, const std::string& what) {
    platform::throwSystemError(error, what + " in " + pathToUtf8(folder) + ": " + platform::systemErrorReason(error));
}

// A write that reported nothing written counts as an I/O fault of the medium.
int writeError(int error) { return error == platform::zeroByteWrite ? static_cast<int>(std::errc::io_error) : error; }

void syncFolderOf(const std::filesystem::path& path, std::string_view description) {
    const int error = platform::syncFolder(path.parent_path());
    if (error != 0) platform::throwSystemError(error, std::string(description));
}

// The writer's process id in a temporary's name: 0 when the name is no temporary's, -1 when the
// number is beyond any process id.
int temporaryProcessId(std::string_view fileName) {
    if (!isAtomicTemporaryName(fileName)) return 0;
    const std::string_view rest = fileName.substr(fileName.rfind(temporaryMarker) + temporaryMarker.size());
    const std::string_view digits = rest.substr(0, rest.find('.'));
    int id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    return error == std::errc() && end == digits.data() + digits.size() && id > 0 ? id : -1;
}

// Temporaries that a writer killed before its rename left behind. One counts as stale only when
// the process named in it runs here no more and no open file holds its lock (its writer holds it
// until the rename, also from another machine that shares the folder), so that a command working
// in the folder right now keeps its own.
void removeStaleTemporaries(int folder, const std::filesystem::path& folderPath) {
    std::vector<std::string> names;
    if (platform::listFolder(folderPath, names) != 0) return;
    const int ownId = platform::currentProcessId();
    for (const std::string& entry : names) {
        const std::filesystem::path name(entry);
        const int writer = temporaryProcessId(name.native());
        if (writer == 0 || writer == ownId || platform::isProcessRunning(writer)) continue;
        platform::FileHandle file;
        if (platform::openInFolder(folder, name, O_RDONLY, file) != 0) continue;
        if (platform::tryLockExclusive(file.get()) != 0) continue;
        if (platform::removeInFolder(folder, name) == 0) {
            logInfo("Removed stale temporary file " + pathToUtf8(folderPath / name));
        }
    }
}

// Each folder is swept once per process, before the first file written into it.
void sweepFolderOnce(int folder, const std::filesystem::path& folderPath) {
    static std::mutex guard;
    static std::set<std::filesystem::path> swept;
    std::lock_guard<std::mutex> lock(guard);
    if (!swept.insert(folderPath).second) return;
    removeStaleTemporaries(folder, folderPath);
}

}  // namespace

std::filesystem::path atomicTemporaryPath(const std::filesystem::path& target, int processId, std::uint32_t counter) {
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
    return dot != std::string_view::npos && isDecimalDigits(rest.substr(0, dot)) &&
           isDecimalDigits(rest.substr(dot + 1));
}

namespace {

void writeAtomically(const std::filesystem::path& target, const void* data, std::size_t length, std::string_view label,
                     AtomicWriteProgress& progress) {
    const std::filesystem::path folder = target.parent_path();
    if (folder.empty()) throw ToolError("atomic file target has no parent: " + pathToUtf8(target));

    const int processId = platform::currentProcessId();
    const auto nextTemporary = [&] {
        progress.temporary = atomicTemporaryPath(target, processId, temporaryCounter.fetch_add(1));
        return progress.temporary.filename();
    };
    std::filesystem::path temporary = nextTemporary();

    // Everything happens relative to one descriptor of the folder, so that the file written is
    // the file renamed, whatever is done to the folder's path meanwhile.
    platform::FileHandle folderHandle;
    int error = platform::openFolder(folder, folderHandle);
    if (error != 0) failIn(folder, error, withLabel("creating temporary file for ", label));

    sweepFolderOnce(folderHandle.get(), folder);

    platform::FileHandle file;
    platform::FileHandle lock;
    for (int attempt = 0;; ++attempt) {
        if (attempt == temporaryNameAttempts) {
            throw ToolError(withLabel("could not allocate a unique temporary file for ", label));
        }
        if (attempt > 0) temporary = nextTemporary();
        error = platform::openInFolder(folderHandle.get(), temporary, O_WRONLY | O_CREAT | O_EXCL, file);
        if (error == 0) {
            // Held until the rename, through a second descriptor: the temporary is then no
            // other command's stale leftover, even once the written descriptor is closed. Taken
            // without waiting: whoever may read the folder could lock the new file first.
            if (platform::duplicateHandle(file.get(), lock) == 0) (void)platform::tryLockExclusive(lock.get());
            break;
        }
        if (!isFileExists(error)) failIn(folder, error, withLabel("creating temporary file for ", label));
    }

    // Written whole and flushed once before it can take the target's name, with the owner and
    // mode it inherits (those of the file it replaces).
    if (length > 0) error = writeError(platform::writeAll(file.get(), data, length, maxBytesPerWrite));
    if (error == 0) error = inheritOwnershipIn(folderHandle.get(), folder, target.filename(), file.get());
    if (error == 0) error = platform::syncFile(file.get());
    const int closeError = file.close();
    if (error == 0) error = closeError;
    if (error != 0) {
        platform::removeInFolder(folderHandle.get(), temporary);
        failIn(folder, error, withLabel("writing temporary file for ", label));
    }
    progress.written = true;

    // A link standing under the target's name is replaced, never followed.
    error = platform::renameInFolder(folderHandle.get(), temporary, target.filename());
    if (error != 0) {
        platform::removeInFolder(folderHandle.get(), temporary);
        failIn(folder, error, withLabel("committing ", label));
    }
    // Known by the descriptor still open on it, whatever stands at the name by now.
    if (lock.isOpen()) {
        noteWrittenFile(target, lock.get(), sha256Hex(data, length));
    } else {
        forgetWrittenFile(target);
    }
    error = platform::syncOpenFolder(folderHandle.get());
    if (error != 0) failIn(folder, error, withLabel("committing ", label));
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, const void* data, std::size_t length,
                         std::string_view label) {
    AtomicWriteProgress progress;
    writeAtomically(target, data, length, label, progress);
}

void writeStringAtomically(const std::filesystem::path& target, std::string_view text, std::string_view label) {
    writeFileAtomically(target, text.data(), text.size(), label);
}

void writeStringAtomically(const std::filesystem::path& target, std::string_view text, std::string_view label,
                           AtomicWriteProgress& progress) {
    writeAtomically(target, text.data(), text.size(), label, progress);
}

void appendFileLocked(const std::filesystem::path& path, std::string_view bytes, std::string_view label,
                      unsigned createMode) {
    platform::FileHandle file;
    bool created = false;
    int error = platform::openForAppend(path, file, created, createMode);
    if (error != 0) platform::throwSystemError(error, withLabel("opening ", label));

    // Whoever may open the file may lock it, for as long as they like: another appender is
    // waited for, a lock held past the bound is reported, naming its holder.
    error = platform::tryLockExclusive(file.get());
    if (error == EWOULDBLOCK) {
        const std::uint64_t seenHeld = platform::ticksSinceBoot();
        const std::chrono::seconds wait = lockWait(kAppendLockWait);
        const std::string what = withLabel("locking ", label);
        const bool free = waitWhileHeld(
            [&error] { return error == EWOULDBLOCK; }, [&] { error = platform::tryLockExclusive(file.get()); },
            std::chrono::steady_clock::now() + wait,
            withLabel("waiting for another process to let go of the lock on ", label), what);
        if (!free) {
            const std::string holder = holderText(
                platform::findFileLockHolder(file.get(), seenHeld, [&what] { throwIfCancelled(what); }), true);
            throw ToolError(withLabel("another process holds the lock on ", label) + holder +
                            " and did not let go of it within " + waitText(wait) + "; run this again when it has");
        }
    }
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

void renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view description) {
    const int error = platform::renameFile(from, to);
    if (error != 0) platform::throwSystemError(error, std::string(description));
    noteRenamedFile(from, to);
    syncFolderOf(to, description);
    if (from.parent_path() != to.parent_path()) syncFolderOf(from, description);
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

}  // namespace ovl::core
