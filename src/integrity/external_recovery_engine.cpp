#include "integrity/external_recovery_engine.h"

#include <fcntl.h>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/tool_error.h"
#include "core/child_process.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/output_lines.h"
#include "core/paths.h"
#include "core/text.h"
#include "integrity/par2/par2_described_names.h"
#include "integrity/par2_driver.h"
#include "integrity/recovery_engine.h"
#include "integrity/recovery_engine_account.h"
#include "platform/durable_file.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_ownership.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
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
    return {};
}

bool runExternalRecoveryEngine(const std::string& verb, const std::filesystem::path& setFile,
                               const std::filesystem::path& dataDir) {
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
    const bool repairs = verb == "repair";
    const ChunkOwnership kept = repairs ? chunkOwnership(dataFolder.get(), chunk) : ChunkOwnership{};
    const int exitCode = core::runChildProcess(recoveryEnginePath(), arguments, options).exitCode;
    lines.finish();
    if (repairs) restoreChunkOwnership(dataFolder.get(), dataDir, chunk, kept);
    return exitCode == 0;
}

}  // namespace ovl::integrity
