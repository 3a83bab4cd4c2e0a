#include "integrity/external_recovery_engine.h"

#include <fcntl.h>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/child_process.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/written_files.h"
#include "integrity/engine_output_log.h"
#include "integrity/kept_chunk.h"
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
    // A chunk the engine made afresh is this command's.
    if (!kept.present) core::noteWrittenFile(path, repaired.get());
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

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (const int error = platform::listFolder(folder, names); error != 0) {
        platform::throwSystemError(error, "cannot list " + core::pathToUtf8(folder));
    }
    return names;
}

// Watches the chunk's name while the engine runs: the owner may swap in a pipe there, whose open
// would hold the engine, and root waiting for it, without end. Once anything but a regular file
// (or nothing, as while par2 writes the chunk anew) is seen there, the run is ended and counts as
// failed.
class ChunkWatch {
public:
    ChunkWatch(int folder, std::filesystem::path chunkPath) : folder_(folder), chunkPath_(std::move(chunkPath)) {}

    // Asked while the engine runs; true once the chunk was seen swapped.
    bool check() {
        if (swapped_) return true;
        bool regular = false;
        const int error = platform::isRegularFileIn(folder_, chunkPath_.filename(), regular);
        if (platform::isNotFoundError(error) || (error == 0 && regular)) return false;
        swapped_ = true;
        core::logWarn("the chunk " + core::pathToUtf8(chunkPath_) +
                      " was replaced by something other than a regular file while the recovery engine ran: the "
                      "engine was ended");
        return true;
    }
    bool swapped() const { return swapped_; }

private:
    int folder_;
    std::filesystem::path chunkPath_;
    bool swapped_ = false;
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
                               const std::filesystem::path& dataDir, std::uint64_t chunkSize,
                               const std::function<bool()>& repaired) {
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
    // the program's results and events, which a supervisor reads one per line. The log keeps a
    // line of its progress per stage and per ten percent, and its first and last lines.
    EngineOutputLog output([](const std::string& line) { core::logInfo(line); });
    core::ProcessOptions options;
    const std::filesystem::path setHandle = platform::childPathOfDescriptor(setFolder.get());
    const std::filesystem::path dataHandle = platform::childPathOfDescriptor(dataFolder.get());
    options.workingDirectory = setHandle;
    options.inheritedDescriptors = {setFolder.get(), dataFolder.get()};
    if (account.asOwner) options.runAsUserId = account.owner;
    options.captureOutput = true;
    options.mergeStderr = true;
    options.onOutput = [&output](const char* data, std::size_t length) { output.add(data, length); };
    options.dropElevation = false;
    options.outputLimit = UINT64_MAX;
    options.cancellable = true;
    options.pollIntervalMs = 200;
    options.killWaitMs = 5000;
    const std::vector<std::string> arguments{verb, "-B" + core::pathToUtf8(dataHandle),
                                             core::pathToUtf8(setHandle / setFile.filename())};
    ChunkWatch watch(dataFolder.get(), chunkPath);
    options.endWhen = [&watch] { return watch.check(); };
    // A repair killed at any instant leaves its kept copy for the next pass to put back: the
    // engine must not go on writing the chunk after the program is gone.
    options.endsWithCaller = true;
    // The engine's last lines are logged however its run ends: a failure's own words come last.
    const auto runEngine = [&] {
        try {
            const int exitCode = core::runChildProcess(recoveryEnginePath(), arguments, options).exitCode;
            output.finish();
            return exitCode;
        } catch (...) {
            output.finish();
            throw;
        }
    };
    if (verb != "repair") return runEngine() == 0 && !watch.swapped();
    const ChunkOwnership kept = chunkOwnership(dataFolder.get(), chunk);
    KeptChunk before(chunkPath, chunkSize, folderNames(dataDir));
    int exitCode = -1;
    try {
        exitCode = runEngine();
    } catch (...) {
        // A cancel or a failure to run it: what the engine did so far is undone, and the first
        // failure is the one reported.
        try {
            before.putBack();
        } catch (const std::exception& error) {
            core::logError(error.what());
        }
        throw;
    }
    const bool succeeded = exitCode == 0 && !watch.swapped();
    if (succeeded) restoreChunkOwnership(dataFolder.get(), dataDir, chunk, kept);
    // A run that failed, or whose chunk does not check out, leaves the chunk as it was, so that
    // another engine, or the built-in one, finds the damage it can repair.
    if (!succeeded || (repaired && !repaired())) {
        before.putBack();
    } else {
        before.settle();
    }
    return succeeded;
}

}  // namespace ovl::integrity
