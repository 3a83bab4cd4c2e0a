#include "integrity/external_recovery_engine.h"

#include <fcntl.h>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/child_process.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/output_lines.h"
#include "core/paths.h"
#include "core/text.h"
#include "integrity/par2/par2_described_names.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/par2_driver.h"
#include "integrity/recovery_engine.h"
#include "integrity/recovery_engine_account.h"
#include "integrity/replica_repair.h"
#include "platform/durable_file.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_ownership.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/link_count.h"
#include "platform/process_spawn.h"
#include "platform/refused_file.h"

namespace ovl::integrity {
namespace {

// A folder the engine works in, opened below the archive folder's boundary (a planted link on
// the way is refused) and handed to the engine as it is, whatever is renamed or swapped later.
EngineFolder openEngineFolder(const std::filesystem::path& folder, platform::FileHandle& out) {
    const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
    if (const int error = platform::openFolder(path, out); error != 0) {
        platform::throwSystemError(error, "cannot open " + core::pathToUtf8(path) + " for the recovery engine");
    }
    EngineFolder opened{path, {}};
    if (const int error = platform::openFileOwnership(out.get(), opened.ownership); error != 0) {
        platform::throwSystemError(error, "cannot inspect " + core::pathToUtf8(path));
    }
    return opened;
}

// What the chunk had before a repair, so that the file an engine writes in its place keeps it.
struct ChunkOwnership {
    bool present = false;
    platform::FileOwnership ownership;
};

ChunkOwnership chunkOwnership(int folder, const std::string& chunk) {
    ChunkOwnership kept;
    kept.present = platform::regularFileOwnershipIn(folder, chunk, kept.ownership) == 0;
    return kept;
}

// A chunk the engine left as anything but a regular file, or with a second name, is not touched:
// the check after the repair names it. Root opens it as a file to write, which refuses a second
// name: the engine ran as the folder's owner, who may have linked there a file of someone else's
// for root to give away.
void restoreChunkOwnership(int folder, const std::filesystem::path& dataDir, const std::string& chunk,
                           const ChunkOwnership& kept) {
    platform::FileHandle repaired;
    const int flags = platform::effectiveUserId() == 0 ? O_WRONLY : O_RDONLY;
    try {
        if (platform::openInFolder(folder, chunk, flags, repaired) != 0) return;
    } catch (const platform::RefusedFileError& refusal) {
        if (refusal.refusal() == platform::Refusal::linkedFileInPlace) return;
        throw;
    }
    const std::filesystem::path path = dataDir / core::pathFromUtf8(chunk);
    const int error = kept.present ? platform::giveOwnership(repaired.get(), kept.ownership)
                                   : core::inheritNewFileOwnership(path, repaired.get());
    if (error != 0) {
        platform::throwSystemError(error, "cannot give " + core::pathToUtf8(path) + " the archive's owner and mode");
    }
}

// Why the chunk may not be handed to the engine, or empty: it must be a regular file with one
// name, or missing. A pipe or socket would hold the engine's open, and a second name would let
// its writes reach another file.
std::string chunkRefusal(int dataFolder, const std::filesystem::path& chunkPath) {
    platform::FileStatus status;
    if (const int error = platform::fileStatus(chunkPath, status); error != 0) {
        platform::throwSystemError(error, "cannot inspect " + core::pathToUtf8(chunkPath));
    }
    if (status.kind == platform::FileStatus::Kind::missing) return {};
    std::uint64_t links = 0;
    if (const int error = platform::linkCountIn(dataFolder, chunkPath.filename(), links); error != 0) {
        platform::throwSystemError(error, "cannot inspect " + core::pathToUtf8(chunkPath));
    }
    if (status.kind == platform::FileStatus::Kind::regular && links == 1) return {};
    return "the chunk " + core::pathToUtf8(chunkPath) + " is not a regular file with one link";
}

// <chunk>.<digits>: the name par2 gives the damaged file it keeps before writing the chunk anew.
bool isEngineBackupName(const std::string& name, const std::string& chunk) {
    if (name.size() <= chunk.size() + 1 || name.compare(0, chunk.size() + 1, chunk + ".") != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(chunk.size() + 1), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (const int error = platform::listFolder(folder, names); error != 0) {
        platform::throwSystemError(error, "cannot list " + core::pathToUtf8(folder));
    }
    return names;
}

// Removes the backups of the chunk that the engine made in this run (the names that were not
// there before it ran), so that no list or replica carries them.
void removeEngineBackups(const std::filesystem::path& dataDir, const std::string& chunk,
                         const std::vector<std::string>& before) {
    for (const std::string& name : folderNames(dataDir)) {
        if (!isEngineBackupName(name, chunk) || std::find(before.begin(), before.end(), name) != before.end()) {
            continue;
        }
        const std::filesystem::path path = dataDir / core::pathFromUtf8(name);
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        if (const int error = platform::removeFile(path); error != 0) {
            platform::throwSystemError(error,
                                       "failed to remove the recovery engine's backup " + core::pathToUtf8(path));
        }
        core::logInfo("Removed the recovery engine's backup " + core::pathToUtf8(path));
    }
}

// The chunk as it was before a repair, kept under a repair temporary's name beside it (removed
// as a leftover by the next pass if this one is killed), so that a run that fails can be undone.
class KeptChunk {
public:
    explicit KeptChunk(const std::filesystem::path& chunkPath) : chunkPath_(chunkPath) {
        platform::FileStatus status;
        if (platform::fileStatus(chunkPath, status) != 0 || status.kind != platform::FileStatus::Kind::regular) return;
        copy_.emplace(createRepairTemporary(chunkPath.parent_path()));
        copyToRepairTemporary(chunkPath, copy_->path(), chunkPath);
    }

    // Puts the chunk back as it was: its copy under its name, or no file when there was none.
    void putBack() {
        if (copy_) {
            core::renameReplacing(copy_->path(), chunkPath_,
                                  "putting back the chunk the recovery engine failed to repair");
            copy_->release();
            copy_.reset();
        } else if (const int error = platform::removeFile(chunkPath_); error != 0) {
            platform::throwSystemError(
                error, "cannot remove what the recovery engine left at " + core::pathToUtf8(chunkPath_));
        }
    }

private:
    std::filesystem::path chunkPath_;
    std::optional<RepairTemporary> copy_;
};

}  // namespace

std::string setNameRefusal(const std::filesystem::path& setFile, const std::string& chunkName) {
    par2::Par2DescribedNames described;
    try {
        described = par2::readPar2DescribedNames(setFile, chunkName);
    } catch (const ToolError& error) {
        return std::string("the set cannot be read: ") + error.what();
    }
    if (!described.irregularName.empty()) {
        return core::sanitizeUtf8(described.irregularName) + " beside the set is not a regular file";
    }
    if (described.foreign) {
        return "the set describes " + core::sanitizeUtf8(described.foreignName) + " instead of " + chunkName;
    }
    if (!described.mainFound) return "the set has no readable main packet";
    if (described.descriptions == 0) return "the set describes no file";
    // What the program's own reader cannot use is no set: an engine may read it as one that
    // needs no repair, or as anything else.
    try {
        par2::checkPar2SetFiles(par2::loadPar2Set(setFile), chunkName);
    } catch (const ToolError& error) {
        return std::string("the built-in reader cannot use the set: ") + error.what();
    }
    return {};
}

bool runExternalRecoveryEngine(const std::string& verb, const std::filesystem::path& setFile,
                               const std::filesystem::path& dataDir, const std::function<bool()>& repaired) {
    // What the engine is handed is opened here first, so that a link planted on the way is
    // refused rather than handed over.
    platform::FileHandle opened;
    platform::openForReading(setFile, opened);
    opened.close();
    const std::string refusing = "refusing to run the external recovery engine on " + core::pathToUtf8(setFile) + ": ";
    const std::string chunk = protectedChunkName(setFile);
    if (const std::string refusal = setNameRefusal(setFile, chunk); !refusal.empty()) {
        core::logWarn(refusing + refusal);
        return false;
    }
    platform::FileHandle setFolder;
    platform::FileHandle dataFolder;
    const EngineFolder setPlace = openEngineFolder(setFile.parent_path(), setFolder);
    const EngineFolder dataPlace = openEngineFolder(dataDir, dataFolder);
    const EngineAccount account = chooseEngineAccount(platform::effectiveUserId(), {setPlace, dataPlace});
    if (!account.refusal.empty()) {
        core::logWarn(refusing + account.refusal);
        return false;
    }
    const std::filesystem::path chunkPath = dataDir / core::pathFromUtf8(chunk);
    if (const std::string refusal = chunkRefusal(dataFolder.get(), chunkPath); !refusal.empty()) {
        core::logWarn(refusing + refusal);
        return false;
    }

    // The engine's own text (progress, verdicts) becomes log lines: standard output carries only
    // the program's results and events, which a supervisor reads one per line.
    core::OutputLines lines([](std::string_view line) { core::logInfo("recovery engine: " + std::string(line)); });
    core::ProcessOptions options;
    const std::filesystem::path setHandle = platform::childPathOfDescriptor(setFolder.get());
    const std::filesystem::path dataHandle = platform::childPathOfDescriptor(dataFolder.get());
    options.workingDirectory = setHandle;
    options.inheritedDescriptors = {setFolder.get(), dataFolder.get()};
    if (account.asOwner) options.runAsUserId = account.owner;
    options.captureOutput = true;
    options.mergeStderr = true;
    options.onOutput = [&lines](const char* data, std::size_t length) { lines.add(data, length); };
    options.dropElevation = false;
    options.outputLimit = UINT64_MAX;
    options.cancellable = true;
    options.pollIntervalMs = 200;
    options.killWaitMs = 5000;
    const std::vector<std::string> arguments{verb, "-B" + core::pathToUtf8(dataHandle),
                                             core::pathToUtf8(setHandle / setFile.filename())};
    if (verb != "repair") {
        const int exitCode = core::runChildProcess(recoveryEnginePath(), arguments, options).exitCode;
        lines.finish();
        return exitCode == 0;
    }
    const ChunkOwnership kept = chunkOwnership(dataFolder.get(), chunk);
    KeptChunk before(chunkPath);
    const std::vector<std::string> namesBefore = folderNames(dataDir);
    int exitCode = -1;
    try {
        exitCode = core::runChildProcess(recoveryEnginePath(), arguments, options).exitCode;
        lines.finish();
    } catch (...) {
        // A cancel or a failure to run it: what the engine did so far is undone, and the first
        // failure is the one reported.
        try {
            before.putBack();
            removeEngineBackups(dataDir, chunk, namesBefore);
        } catch (const std::exception& error) {
            core::logError(error.what());
        }
        throw;
    }
    if (exitCode == 0) restoreChunkOwnership(dataFolder.get(), dataDir, chunk, kept);
    // A run that failed, or whose chunk does not check out, leaves the chunk as it was, so that
    // another engine, or the built-in one, finds the damage it can repair.
    if (exitCode != 0 || (repaired && !repaired())) before.putBack();
    removeEngineBackups(dataDir, chunk, namesBefore);
    return exitCode == 0;
}

}  // namespace ovl::integrity
