#include "integrity/par2_driver.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/paths.h"
#include "base/tool_error.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/recovery_engine.h"
#include "platform/errors.h"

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
        std::error_code error;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(archiveDir / listed, error))) {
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
    std::error_code error;
    if (std::filesystem::is_directory(legacy, error)) return legacy;
    return archiveDir;
}

std::filesystem::path par2DataDirectory(const std::filesystem::path& archiveDir, const std::string& chunkName) {
    return (archiveDir / core::pathFromUtf8(chunkName)).parent_path();
}

bool hasRecoveryVolume(const std::filesystem::path& setDir, const std::string& chunkName) {
    std::error_code error;
    if (!std::filesystem::is_directory(setDir, error)) return false;
    std::filesystem::directory_iterator listing(setDir, error);
    if (error) return false;
    for (const auto& entry : listing) {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError)) continue;
        const auto& path = entry.path();
        if (path.extension() != ".par2" || !startsWith(core::pathToUtf8(path.filename()), chunkName + ".vol")) continue;
        const std::uintmax_t size = std::filesystem::file_size(path, entryError);
        if (entryError) continue;
        if (size > 0) return true;
    }
    return false;
}

void removeStalePar2Files(const std::filesystem::path& setDir, const std::string& chunkName,
                          const std::vector<std::filesystem::path>& keep) {
    std::error_code error;
    if (!std::filesystem::exists(setDir, error) || error) return;
    std::filesystem::directory_iterator listing(setDir, error);
    if (error) return;
    for (const auto& entry : listing) {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError) || !isSetMember(entry.path(), chunkName)) continue;
        const auto kept = [&entry](const std::filesystem::path& file) {
            return file.filename() == entry.path().filename();
        };
        if (std::any_of(keep.begin(), keep.end(), kept)) continue;
        std::filesystem::remove(entry.path(), entryError);
        if (entryError) {
            throw ToolError("failed to remove stale PAR2 file " + core::pathToUtf8(entry.path()) + ": " +
                            platform::formatSystemError(entryError.value()));
        }
    }
}

bool par2SetMatchesChecksumList(const std::filesystem::path& archiveDir, const std::filesystem::path& setDir,
                                const std::string& chunkName, std::string& reason) {
    std::error_code error;
    std::filesystem::directory_iterator listing(setDir, error);
    if (error) {
        reason = "cannot enumerate recovery directory: " + platform::formatSystemError(error.value());
        return false;
    }
    bool found = false;
    for (const std::filesystem::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) break;
        const auto status = listing->status(error);
        if (error) {
            reason = "cannot inspect PAR2 set member: " + platform::formatSystemError(error.value());
            return false;
        }
        if (!std::filesystem::is_regular_file(status) || !isSetMember(listing->path(), chunkName)) continue;
        found = true;
        const auto member = std::filesystem::weakly_canonical(listing->path(), error);
        std::filesystem::path base;
        if (!error) base = std::filesystem::weakly_canonical(archiveDir, error);
        std::filesystem::path relative;
        if (!error) relative = member.lexically_relative(base);
        if (error || relative.empty()) {
            reason = "cannot resolve PAR2 member path: " +
                     (error ? platform::formatSystemError(error.value()) : std::string("not inside the archive"));
            return false;
        }
        std::string why;
        if (!archive::verifyChecksummedFile(archiveDir, relative, why)) {
            reason = core::pathToUtf8(relative) + ": " + why;
            return false;
        }
    }
    if (error) {
        reason = "cannot enumerate recovery directory: " + platform::formatSystemError(error.value());
        return false;
    }
    if (!found) {
        reason = "no PAR2 set members found";
        return false;
    }
    return listedMembersPresent(archiveDir, setDir, chunkName, reason);
}

int runExternalRecoveryEngine(const std::string& verb, const std::filesystem::path& setFile,
                              const std::filesystem::path& dataDir) {
    const auto absoluteSet = core::absolutePathOrGiven(setFile);
    core::ProcessOptions options;
    options.workingDirectory = absoluteSet.parent_path();
    options.captureOutput = false;
    options.mergeStderr = false;
    options.dropElevation = false;
    options.outputLimit = UINT64_MAX;
    options.cancellable = true;
    options.pollIntervalMs = 200;
    options.killWaitMs = 5000;
    const std::vector<std::string> arguments{verb, "-B" + core::pathToUtf8(core::absolutePathOrGiven(dataDir)),
                                             core::pathToUtf8(absoluteSet)};
    return core::runChildProcess(recoveryEnginePath(), arguments, options).exitCode;
}

bool runPar2Verify(const std::filesystem::path& setFile, const std::filesystem::path& dataDir) {
    if (!recoveryEnginePath().empty()) return runExternalRecoveryEngine("verify", setFile, dataDir) == 0;
    const std::string fileName = core::pathToUtf8(setFile.filename());
    try {
        const auto result = par2::verifyPar2Set(setFile, dataDir, {}, protectedName(setFile));
        if (!result.allIntact) core::logWarn("PAR2 verify: " + result.message + " (" + fileName + ")");
        return result.allIntact;
    } catch (const CancelledError&) {
        throw;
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
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        core::logWarn("PAR2 repair could not use the set (" + fileName + "): " + error.what());
        return false;
    }
}

}  // namespace ovl::integrity
