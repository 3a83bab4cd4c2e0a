/*
 * Finds a chunk's PAR2 set by name, judges it against the archive's checksum list, clears old
 * members and hands verify and repair to an engine. setPlace turns a set directory and a chunk
 * name into one folder and one name prefix, which the searches for members share.
 * par2SetMatchesChecksumList works from both sides: the files on disk against the list, then,
 * through listedMembersPresent, the list against the disk. It answers with a reason, while
 * removeStalePar2Files throws on a failed delete and the two run functions turn the built-in
 * engine's ToolError into a logged false.
 */
#include "integrity/par2_driver.h"

#include <algorithm>
#include <string>
#include <vector>

#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "base/tool_error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/written_files.h"
#include "integrity/external_recovery_engine.h"
#include "integrity/par2/folder_listing.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/recovery_engine.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::integrity {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// <chunk>.<anything>.par2: the dot keeps part0001 from matching part00010's files.
bool isSetMember(const std::filesystem::path& path, const std::string& chunkName) {
    return path.extension() == ".par2" && startsWith(core::pathToUtf8(path.filename()), chunkName + ".");
}

// Where a chunk's set files lie and the name they start with: a chunk in a folder of the archive
// has its set in that folder of the set directory, beside the chunk when the sets live with it.
struct SetPlace {
    std::filesystem::path folder;
    std::string chunk;
};

// For the set directory recovery and the chunk sub/part the joined path is recovery/sub/part,
// split into the folder recovery/sub and the name part.
SetPlace setPlace(const std::filesystem::path& setDir, const std::string& chunkName) {
    const std::filesystem::path path = setDir / core::pathFromUtf8(chunkName);
    return {path.parent_path(), core::pathToUtf8(path.filename())};
}

// A set that lost a recovery volume still verifies from the volumes left, but the list names the
// lost one: such a set is incomplete and is made again.
bool listedMembersPresent(const std::filesystem::path& archiveDir, const std::filesystem::path& setDir,
                          const std::string& chunkName, std::string& reason) {
    std::string text;
    int readError = 0;
    if (archive::readOwnFileBounded(archiveDir, archive::kChecksumListName, archive::kMaxChecksumListBytes, text,
                                    readError) != archive::BoundedReadStatus::ok) {
        reason = "cannot read MANIFEST.sha256";
        return false;
    }
    const std::vector<archive::ChecksumLine> lines = archive::parseStrictChecksumList(text, reason);
    if (!reason.empty()) return false;
    const std::filesystem::path setRelative = setDir.lexically_relative(archiveDir);
    // Normalizing makes the folders comparable as text. With the sets beside the chunks,
    // setRelative is a dot, and ./part becomes part with an empty parent, the same as for a listed
    // part.par2; with recovery and sub/part both sides give recovery/sub.
    const std::filesystem::path memberFolder =
        (setRelative / core::pathFromUtf8(chunkName)).lexically_normal().parent_path();
    const std::string leaf = setPlace(setDir, chunkName).chunk;
    for (const archive::ChecksumLine& line : lines) {
        const std::filesystem::path listed = core::pathFromUtf8(std::string(line.path)).lexically_normal();
        if (listed.parent_path() != memberFolder || !isSetMember(listed, leaf)) continue;
        platform::FileStatus status;
        int error = 0;
        try {
            error = platform::fileStatus(archiveDir / listed, status);
        } catch (const platform::RefusedFileError& refusal) {
            reason = refusal.what();
            return false;
        }
        // A link or folder under the listed name counts as missing too, since a member must be a
        // regular file.
        if (error != 0 || status.kind != platform::FileStatus::Kind::regular) {
            reason = "listed PAR2 set member is missing: " + std::string(line.path);
            return false;
        }
    }
    reason.clear();
    return true;
}

}  // namespace

// Drops the ending only when something stands before it: part0001.par2 gives part0001, a bare
// .par2 stays as it is. A volume keeps its own suffix, so part0001.vol0+1.par2 gives
// part0001.vol0+1, not the chunk.
std::string protectedChunkName(const std::filesystem::path& setFile) {
    std::string name = core::pathToUtf8(setFile.filename());
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".par2") == 0) name.resize(name.size() - 5);
    return name;
}

std::filesystem::path recoveryDirectory(const std::filesystem::path& archiveDir) {
    const auto legacy = archiveDir / "recovery";
    // Looked at from the archive folder's own descriptor, whoever else holds a boundary over it: a
    // link planted under the name is refused in the boundary's words, never followed.
    const platform::FolderBoundary boundary(archiveDir);
    platform::FileStatus status;
    // The open is made for the refusal it raises, not for its handle. Should it return, status
    // still says link and the archive folder is the answer.
    if (platform::fileStatus(legacy, status) == 0 && status.kind == platform::FileStatus::Kind::link) {
        platform::FileHandle refused;
        platform::openFolder(legacy, refused);
    }
    return status.kind == platform::FileStatus::Kind::folder ? legacy : archiveDir;
}

std::filesystem::path par2DataDirectory(const std::filesystem::path& archiveDir, const std::string& chunkName) {
    return (archiveDir / core::pathFromUtf8(chunkName)).parent_path();
}

std::filesystem::path par2SetFolder(const std::filesystem::path& setDir, const std::string& chunkName) {
    return setPlace(setDir, chunkName).folder;
}

// A folder that cannot be listed counts as having no volume. The .vol prefix leaves out the set's
// main file: part.par2 does not count, part.vol0+1.par2 does.
bool hasRecoveryVolume(const std::filesystem::path& setDir, const std::string& chunkName) {
    const SetPlace place = setPlace(setDir, chunkName);
    std::vector<std::string> names;
    if (par2::listFolderRefusingLinks(place.folder, names) != 0) return false;
    for (const std::string& name : names) {
        const std::filesystem::path path = place.folder / name;
        if (path.extension() != ".par2" || !startsWith(core::pathToUtf8(path.filename()), place.chunk + ".vol")) {
            continue;
        }
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        // One volume with content is enough; an empty one is passed over and the search goes on.
        if (status.size > 0) return true;
    }
    return false;
}

void removeStalePar2Files(const std::filesystem::path& setDir, const std::string& chunkName,
                          const std::vector<std::filesystem::path>& keep) {
    const SetPlace place = setPlace(setDir, chunkName);
    std::vector<std::string> names;
    if (par2::listFolderRefusingLinks(place.folder, names) != 0) return;
    for (const std::string& name : names) {
        const std::filesystem::path path = place.folder / name;
        platform::FileStatus status;
        // A link under a member's name goes too: removing it reaches nothing outside.
        if (!isSetMember(path, place.chunk) || platform::fileStatus(path, status) != 0 ||
            (status.kind != platform::FileStatus::Kind::regular && status.kind != platform::FileStatus::Kind::link)) {
            continue;
        }
        // Only file names are compared, so an entry of keep protects a member of the same name
        // whatever folder the entry gives. With an empty keep, no member is spared.
        const auto kept = [&name](const std::filesystem::path& file) { return file.filename() == name; };
        if (std::any_of(keep.begin(), keep.end(), kept)) continue;
        core::forgetWrittenFile(path);
        // The first failed delete ends the loop with an exception, leaving the members after it in
        // place.
        if (const int removed = platform::removeFile(path); removed != 0) {
            throw ToolError("failed to remove stale PAR2 file " + core::pathToUtf8(path) + ": " +
                            platform::formatSystemError(removed));
        }
    }
}

bool par2SetMatchesChecksumList(const std::filesystem::path& archiveDir, const std::filesystem::path& setDir,
                                const std::string& chunkName, std::string& reason) {
    // The answer is a reason, never an exception: a refused path is one too.
    const SetPlace place = setPlace(setDir, chunkName);
    std::vector<std::string> names;
    std::string refused;
    int error = 0;
    try {
        // A failed listing arrives either as an error code or as a refusal thrown; both are
        // gathered into the one reason below.
        error = platform::listFolder(place.folder, names);
    } catch (const platform::RefusedFileError& refusal) {
        refused = refusal.what();
    }
    if (error != 0 || !refused.empty()) {
        reason =
            "cannot enumerate recovery directory: " + (refused.empty() ? platform::formatSystemError(error) : refused);
        return false;
    }
    bool found = false;
    for (const std::string& name : names) {
        const std::filesystem::path path = place.folder / name;
        if (!isSetMember(path, place.chunk)) continue;
        platform::FileStatus status;
        int statusError = 0;
        try {
            statusError = platform::fileStatus(path, status);
        } catch (const platform::RefusedFileError& refusal) {
            reason = std::string("cannot inspect PAR2 set member: ") + refusal.what();
            return false;
        }
        if (statusError != 0) {
            reason = "cannot inspect PAR2 set member: " + platform::formatSystemError(statusError);
            return false;
        }
        // Skipped without setting found. If the list names such an entry, listedMembersPresent
        // turns the set down later.
        if (status.kind != platform::FileStatus::Kind::regular) continue;
        found = true;
        // The set folder is the archive folder or a folder in it, so the member's place in the
        // archive is a matter of names; the boundary keeps every read of it inside.
        const std::filesystem::path relative =
            path.lexically_normal().lexically_relative(archiveDir.lexically_normal());
        // With the archive at /a, /a/recovery/part.par2 gives recovery/part.par2, while
        // /b/part.par2 gives ../b/part.par2 and is turned down. An empty result means one path
        // cannot be expressed from the other by name, as when only one is absolute.
        if (relative.empty() || *relative.begin() == "..") {
            reason = "cannot resolve PAR2 member path: not inside the archive";
            return false;
        }
        std::string why;
        // Passing this vouches for the files found, not for a complete set; a lost volume shows
        // only in the last step.
        if (!archive::verifyChecksummedFile(archiveDir, relative, why)) {
            reason = core::pathToUtf8(relative) + ": " + why;
            return false;
        }
    }
    // Without this, a chunk with no set at all could pass: no file would fail, and a list without
    // its members names none that is missing.
    if (!found) {
        reason = "no PAR2 set members found";
        return false;
    }
    return listedMembersPresent(archiveDir, setDir, chunkName, reason);
}

// A configured external engine decides alone. For the built-in one the chunk name is taken from
// setFile's own name, so setFile has to be the chunk's name plus .par2 rather than a volume. Only
// ToolError is turned into false here.
bool runPar2Verify(const std::filesystem::path& setFile, const std::filesystem::path& dataDir) {
    if (!recoveryEnginePath().empty()) return runExternalRecoveryEngine("verify", setFile, dataDir, 0);
    const std::string fileName = core::pathToUtf8(setFile.filename());
    try {
        const auto result = par2::verifyPar2Set(setFile, dataDir, {}, protectedChunkName(setFile));
        if (!result.allIntact) core::logWarn("PAR2 verify: " + result.message + " (" + fileName + ")");
        return result.allIntact;
    } catch (const ToolError& error) {
        core::logWarn("PAR2 verify could not read the set (" + fileName + "): " + error.what());
        return false;
    }
}

// chunkSize and repaired matter only to the external engine; the built-in one is judged by its own
// result.success, and repaired is not called.
bool runPar2Repair(const std::filesystem::path& setFile, const std::filesystem::path& dataDir, std::uint64_t chunkSize,
                   const std::function<bool()>& repaired) {
    if (!recoveryEnginePath().empty()) {
        return runExternalRecoveryEngine("repair", setFile, dataDir, chunkSize, repaired);
    }
    const std::string fileName = core::pathToUtf8(setFile.filename());
    try {
        const auto result = par2::repairPar2Set(setFile, dataDir, {}, protectedChunkName(setFile));
        if (!result.success) core::logWarn("PAR2 repair: " + result.message + " (" + fileName + ")");
        return result.success;
    } catch (const ToolError& error) {
        core::logWarn("PAR2 repair could not use the set (" + fileName + "): " + error.what());
        return false;
    }
}

}  // namespace ovl::integrity
