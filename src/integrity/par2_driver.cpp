#include "integrity/par2_driver.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "base/tool_error.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/output_lines.h"
#include "core/paths.h"
#include "integrity/par2/folder_listing.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/recovery_engine.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// <chunk>.<anything>.par2: the dot keeps part0001 from matching part00010's files.
bool isSetMember(const std::filesystem::path& path, const std::string& chunkName) {
    return path.extension() == ".par2" && startsWith(core::pathToUtf8(path.filename()), chunkName + ".");
}

// The chunk a set file protects in the archive's use: its name without ".par2".
std::string protectedName(const std::filesystem::path& setFile) {
    std::string name = core::pathToUtf8(setFile.filename());
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".par2") == 0) name.resize(name.size() - 5);
    return name;
}

// A set that lost a recovery volume still verifies from the volumes left, but the list names the
// lost one: such a set is incomplete and is made again.
bool listedMembersPresent(const std::filesystem::path& archiveDir, const std::filesystem::path& setDir,
                          const std::string& chunkName, std::string& reason) {
    std::string text;
    int readError = 0;
    if (archive::readFileBounded(archiveDir / archive::kChecksumListName, archive::kMaxChecksumListBytes, text,
                                 readError) != archive::BoundedReadStatus::ok) {
        reason = "cannot read MANIFEST.sha256";
        return false;
    }
    const std::vector<archive::ChecksumLine> lines = archive::parseStrictChecksumList(text, reason);
    if (!reason.empty()) return false;
    const std::filesystem::path setRelative = setDir.lexically_relative(archiveDir);
    const std::filesystem::path memberFolder =
        (setRelative / core::pathFromUtf8(chunkName)).lexically_normal().parent_path();
    for (const archive::ChecksumLine& line : lines) {
        const std::filesystem::path listed = core::pathFromUtf8(std::string(line.path)).lexically_normal();
        if (listed.parent_path() != memberFolder || !isSetMember(listed, chunkName)) continue;
        platform::FileStatus status;
        const int error = platform::fileStatus(archiveDir / listed, status);
        if (error == platform::throughLink) {
            reason = platform::formatSystemError(error);
            return false;
        }
        if (error != 0 || status.kind != platform::FileStatus::Kind::regular) {
            reason = "listed PAR2 set member is missing: " + std::string(line.path);
            return false;
        }
    }
    reason.clear();
    return true;
}

}  // namespace

std::filesystem::path recoveryDirectory(const std::filesystem::path& archiveDir) {
    const auto legacy = archiveDir / "recovery";
    // Looked at from the archive folder's own descriptor, whoever else holds a boundary over it: a
    // link planted under the name is refused in the boundary's words, never followed.
    const platform::FolderBoundary boundary(archiveDir);
    platform::FileStatus status;
    int error = platform::fileStatus(legacy, status);
    if (error == 0 && status.kind == platform::FileStatus::Kind::link) {
        platform::FileHandle refused;
        error = platform::openFolder(legacy, refused);
    }
    if (error == platform::throughLink) platform::throwSystemError(error, core::pathToUtf8(legacy));
    return status.kind == platform::FileStatus::Kind::folder ? legacy : archiveDir;
}

std::filesystem::path par2DataDirectory(const std::filesystem::path& archiveDir, const std::string& chunkName) {
    return (archiveDir / core::pathFromUtf8(chunkName)).parent_path();
}

bool hasRecoveryVolume(const std::filesystem::path& setDir, const std::string& chunkName) {
    std::vector<std::string> names;
    if (par2::listFolderRefusingLinks(setDir, names) != 0) return false;
    for (const std::string& name : names) {
        const std::filesystem::path path = setDir / name;
        if (path.extension() != ".par2" || !startsWith(core::pathToUtf8(path.filename()), chunkName + ".vol")) continue;
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        if (status.size > 0) return true;
    }
    return false;
}

void removeStalePar2Files(const std::filesystem::path& setDir, const std::string& chunkName,
                          const std::vector<std::filesystem::path>& keep) {
    std::vector<std::string> names;
    if (par2::listFolderRefusingLinks(setDir, names) != 0) return;
    for (const std::string& name : names) {
        const std::filesystem::path path = setDir / name;
        platform::FileStatus status;
        // A link under a member's name goes too: removing it reaches nothing outside.
        if (!isSetMember(path, chunkName) || platform::fileStatus(path, status) != 0 ||
            (status.kind != platform::FileStatus::Kind::regular && status.kind != platform::FileStatus::Kind::link)) {
            continue;
        }
        const auto kept = [&name](const std::filesystem::path& file) { return file.filename() == name; };
        if (std::any_of(keep.begin(), keep.end(), kept)) continue;
        if (const int removed = platform::removeFile(path); removed != 0) {
            throw ToolError("failed to remove stale PAR2 file " + core::pathToUtf8(path) + ": " +
                            platform::formatSystemError(removed));
        }
    }
}

bool par2SetMatchesChecksumList(const std::filesystem::path& archiveDir, const std::filesystem::path& setDir,
                                const std::string& chunkName, std::string& reason) {
    std::vector<std::string> names;
    const int error = platform::listFolder(setDir, names);
    if (error != 0) {
        reason = "cannot enumerate recovery directory: " + platform::formatSystemError(error);
        return false;
    }
    bool found = false;
    for (const std::string& name : names) {
        const std::filesystem::path path = setDir / name;
        if (!isSetMember(path, chunkName)) continue;
        platform::FileStatus status;
        if (const int statusError = platform::fileStatus(path, status); statusError != 0) {
            reason = "cannot inspect PAR2 set member: " + platform::formatSystemError(statusError);
            return false;
        }
        if (status.kind != platform::FileStatus::Kind::regular) continue;
        found = true;
        // The set folder is the archive folder or a folder in it, so the member's place in the
        // archive is a matter of names; the boundary keeps every read of it inside.
        const std::filesystem::path relative =
            path.lexically_normal().lexically_relative(archiveDir.lexically_normal());
        if (relative.empty() || *relative.begin() == "..") {
            reason = "cannot resolve PAR2 member path: not inside the archive";
            return false;
        }
        std::string why;
        if (!archive::verifyChecksummedFile(archiveDir, relative, why)) {
            reason = core::pathToUtf8(relative) + ": " + why;
            return false;
        }
    }
    if (!found) {
        reason = "no PAR2 set members found";
        return false;
    }
    return listedMembersPresent(archiveDir, setDir, chunkName, reason);
}

int runExternalRecoveryEngine(const std::string& verb, const std::filesystem::path& setFile,
                              const std::filesystem::path& dataDir) {
    // The engine is another program, which no boundary holds: what it is handed is opened here
    // first, so that a link planted on the way is refused rather than handed over.
    platform::FileHandle opened;
    if (const int error = platform::openForReading(setFile, opened); platform::isRefusal(error)) {
        platform::throwSystemError(error, core::pathToUtf8(setFile));
    }
    if (const int error = platform::openFolder(dataDir, opened); error == platform::throughLink) {
        platform::throwSystemError(error, core::pathToUtf8(dataDir));
    }
    opened.close();
    const auto absoluteSet = core::absolutePathOrGiven(setFile);
    // The engine's own text (progress, verdicts) becomes log lines: standard output carries only
    // the program's results and events, which a supervisor reads one per line.
    core::OutputLines lines([](std::string_view line) { core::logInfo("recovery engine: " + std::string(line)); });
    core::ProcessOptions options;
    options.workingDirectory = absoluteSet.parent_path();
    options.captureOutput = true;
    options.mergeStderr = true;
    options.onOutput = [&lines](const char* data, std::size_t length) { lines.add(data, length); };
    options.dropElevation = false;
    options.outputLimit = UINT64_MAX;
    options.cancellable = true;
    options.pollIntervalMs = 200;
    options.killWaitMs = 5000;
    const std::vector<std::string> arguments{verb, "-B" + core::pathToUtf8(core::absolutePathOrGiven(dataDir)),
                                             core::pathToUtf8(absoluteSet)};
    const int exitCode = core::runChildProcess(recoveryEnginePath(), arguments, options).exitCode;
    lines.finish();
    return exitCode;
}

bool runPar2Verify(const std::filesystem::path& setFile, const std::filesystem::path& dataDir) {
    if (!recoveryEnginePath().empty()) return runExternalRecoveryEngine("verify", setFile, dataDir) == 0;
    const std::string fileName = core::pathToUtf8(setFile.filename());
    try {
        const auto result = par2::verifyPar2Set(setFile, dataDir, {}, protectedName(setFile));
        if (!result.allIntact) core::logWarn("PAR2 verify: " + result.message + " (" + fileName + ")");
        return result.allIntact;
    } catch (const ToolError& error) {
        core::logWarn("PAR2 verify could not read the set (" + fileName + "): " + error.what());
        return false;
    }
}

bool runPar2Repair(const std::filesystem::path& setFile, const std::filesystem::path& dataDir) {
    if (!recoveryEnginePath().empty()) return runExternalRecoveryEngine("repair", setFile, dataDir) == 0;
    const std::string fileName = core::pathToUtf8(setFile.filename());
    try {
        const auto result = par2::repairPar2Set(setFile, dataDir, {}, protectedName(setFile));
        if (!result.success) core::logWarn("PAR2 repair: " + result.message + " (" + fileName + ")");
        return result.success;
    } catch (const ToolError& error) {
        core::logWarn("PAR2 repair could not use the set (" + fileName + "): " + error.what());
        return false;
    }
}

}  // namespace ovl::integrity
