#include "archive/bag_export.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "archive/archive_file_walk.h"
#include "archive/archive_folder_check.h"
#include "archive/archive_folder_lock.h"
#include "archive/archive_manifest.h"
#include "archive/archive_own_files.h"
#include "archive/archive_path_rules.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_verification.h"
#include "archive/file_hash.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/atomic_file.h"
#include "core/control.h"
#include "core/file_copy.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/entry_kind.h"
#include "platform/errors.h"
#include "platform/refused_file.h"

namespace ovl::archive {
namespace {

struct PayloadFile {
    std::filesystem::path source;    // what is copied
    std::filesystem::path relative;  // archive-relative
};

// Every regular file of the archive, in path order; no link is followed (walkArchiveFiles). A
// name no UTF-8 tag file can carry is refused here, before anything of the bag exists.
std::vector<PayloadFile> collectPayload(const std::filesystem::path& archiveDir) {
    std::vector<PayloadFile> payload;
    walkArchiveFiles(archiveDir, [&](const std::filesystem::path& file, const std::filesystem::path& relative) {
        if (!core::isValidUtf8(relative.generic_string())) {
            throw ToolError("cannot name a file in the bag whose name is not valid UTF-8: " +
                            core::pathToUtf8(relative));
        }
        payload.push_back({file, relative});
    });
    std::sort(payload.begin(), payload.end(),
              [](const PayloadFile& a, const PayloadFile& b) { return a.source < b.source; });
    return payload;
}

// Why a file of the archive would not reach the bag as the checksum list promises it: empty
// for a regular file reached without any link. The walk does not enter a linked folder, and a
// linked file would carry bytes from wherever the link points.
std::string memberProblem(const std::filesystem::path& archiveDir, const std::filesystem::path& relative) {
    std::filesystem::path at = archiveDir;
    platform::FileStatus status;
    for (const std::filesystem::path& component : relative) {
        at /= component;
        int error = 0;
        try {
            error = platform::fileStatus(at, status);
        } catch (const platform::RefusedFileError&) {
            return "is reached through a symbolic link";
        }
        if (error != 0) return "cannot be examined (" + platform::formatSystemError(error) + ")";
        if (status.kind == platform::FileStatus::Kind::missing) return "is missing";
        if (status.kind == platform::FileStatus::Kind::link) {
            return at == archiveDir / relative ? "is a symbolic link" : "is reached through a symbolic link";
        }
    }
    if (status.kind == platform::FileStatus::Kind::folder) {
        return "is " + std::string(platform::entryKindText(status)) + ", not a file";
    }
    return status.kind == platform::FileStatus::Kind::regular ? std::string() : std::string("is not a regular file");
}

// Every file the checksum list names goes into the bag, or the export is refused before the bag
// exists: a bag that silently lacked one would not be the archive. Returns the listed digests
// by archive-relative path. An archive without its list is refused as verify refuses it: nothing
// would tell its own files from one another account added to the folder, and repair makes no
// new list without the one it had.
std::map<std::string, std::string> requireListedFiles(const std::filesystem::path& archiveDir) {
    std::map<std::string, std::string> listed;
    const std::filesystem::path listPath = archiveDir / kChecksumListName;
    platform::FileStatus listStatus;
    if (platform::fileStatus(listPath, listStatus) == 0 && listStatus.kind == platform::FileStatus::Kind::missing) {
        const std::string archiveText = core::pathToUtf8(archiveDir);
        throw ToolError(missingChecksumListMessage(archiveDir) +
                        ": the archive cannot be checked without it, so no bag was written; take MANIFEST.sha256 "
                        "from another copy of this archive whose list checks against these files (RECOVERY.md, "
                        "section 3), run \"ostrandvale-cli verify " +
                        archiveText + "\", then export it again");
    }
    const std::string listProblem = memberProblem(archiveDir, kChecksumListName);
    if (!listProblem.empty()) throw ToolError("checksum list " + listProblem + ": " + core::pathToUtf8(listPath));
    std::string text;
    int error = 0;
    if (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, error) !=
        BoundedReadStatus::ok) {
        throw ToolError("cannot read the checksum list: " + core::pathToUtf8(listPath));
    }
    std::string reason;
    const std::vector<ChecksumLine> lines = parseStrictChecksumList(text, reason);
    if (!reason.empty()) throw ToolError(reason);
    for (const ChecksumLine& line : lines) {
        const std::string relative =
            validateRelativePath(line.path, "MANIFEST.sha256 entry " + core::escapeControlCharacters(line.path));
        const std::string problem = memberProblem(archiveDir, core::pathFromUtf8(relative));
        if (!problem.empty()) {
            throw ToolError("file listed in MANIFEST.sha256 " + problem + ": " +
                            core::pathToUtf8(archiveDir / core::pathFromUtf8(relative)));
        }
        listed.emplace(relative, std::string(line.digest));
    }
    return listed;
}

// What this export wrote into its new bag folder, so that a bag of a damaged archive can be taken
// away again. The folder is made here, by one call that takes no name already in use, and held
// as a boundary from its own descriptor: nothing is made, written or removed through a link put
// at its name or planted in it meanwhile, and only the copies made here and the folders that then
// stand empty go.
class WrittenBag {
public:
    explicit WrittenBag(const std::filesystem::path& bagDir)
        : bagDir_(bagDir),
          boundary_(std::in_place, bagDir, core::OutputFolder::Existing::leftAlone, "the bag directory") {
        if (!boundary_->created()) throw ToolError("bag directory already exists: " + core::pathToUtf8(bagDir));
    }

    void noteCopy(const std::filesystem::path& relative) { copies_.push_back(relative); }

    // Removes the copies, then every folder of theirs deepest first, then the bag folder itself
    // once the boundary is gone; a folder that holds anything else stays.
    void remove() {
        std::set<std::filesystem::path> folders;
        for (const std::filesystem::path& copy : copies_) {
            platform::removeFileIfPossible(bagDir_ / copy);
            for (std::filesystem::path folder = copy.parent_path(); !folder.empty(); folder = folder.parent_path())
                folders.insert(folder);
        }
        folders.insert("data");
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) removeFolderIfEmpty(bagDir_ / *folder);
        boundary_.reset();
        removeFolderIfEmpty(bagDir_);
    }

private:
    static void removeFolderIfEmpty(const std::filesystem::path& folder) {
        try {
            platform::removeFolder(folder);
        } catch (const platform::RefusedFileError&) {
        }
    }

    std::filesystem::path bagDir_;
    std::optional<core::OutputFolder> boundary_;
    std::vector<std::filesystem::path> copies_;
};

// One line of valid UTF-8 in which no control character is left for a terminal to act on: the
// values come from manifest.toml, which the archive's owner may have written.
std::string tagValue(std::string_view text) {
    return core::escapeControlCharacters(core::sanitizeUtf8(flattenTagValue(text)));
}

std::string bagInfoText(const ArchiveManifest& m, const BagExportResult& result) {
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        out.append(label).append(": ").append(value).push_back('\n');
    };
    line("Bag-Software-Agent", std::string("ostrandvale-cli ") + OVL_VERSION + " <" + kProductHomePage + ">");
    line("Bagging-Date", core::utcTimestampNow().substr(0, 10));
    line("Payload-Oxum", std::to_string(result.payloadBytes) + "." + std::to_string(result.payloadFiles));
    if (!m.capture.archive_id.empty()) line("External-Identifier", tagValue(m.capture.archive_id));
    if (!m.capture.label.empty()) line("Internal-Sender-Identifier", tagValue(m.capture.label));
    const std::string model = m.source_drive.model.empty() ? std::string("unknown model") : m.source_drive.model;
    line("External-Description",
         "Ostrandvale archive of a whole drive: " + tagValue(model) + ", " +
             core::formatByteSize(m.source_drive.size_bytes) + ", captured " + tagValue(m.capture.date_utc) +
             ". A raw image in zstd chunks with SHA-256 and PAR2 recovery data; RECOVERY.md inside describes "
             "reassembly with ordinary tools.");
    if (!m.provenance.owner.empty()) line("Source-Organization", tagValue(m.provenance.owner));
    if (!m.provenance.why_archived.empty()) line("Internal-Sender-Description", tagValue(m.provenance.why_archived));
    return out;
}

// Whether a rebuilt MANIFEST.sha256 would take the unlisted member for the archive's own: a
// regular file of an account that counts, in none of another's folders, with no other name.
bool repairWouldList(const std::filesystem::path& archiveDir, const ArchiveFile& member) {
    if (!member.regular) return false;
    const OwnArchiveFiles files =
        listOwnArchiveFiles(archiveDir, {kChecksumListName, kArchiveLogName, core::kCaptureJournalName});
    return std::any_of(files.taken.begin(), files.taken.end(),
                       [&member](const ArchiveFile& file) { return file.relative == member.relative; });
}

}  // namespace

std::string percentEncodeManifestPath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '%':
                out += "%25";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string flattenTagValue(std::string_view text) {
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

namespace {

// The export of a folder that passed the archive folder checks.
BagExportResult exportCheckedArchive(const std::filesystem::path& archiveDir, const std::filesystem::path& bagDir) {
    const std::string bagText = core::pathToUtf8(bagDir);
    // Only a file is a manifest: the check above takes any entry of that name.
    platform::FileStatus manifestStatus;
    platform::fileStatusRefusingLinks(archiveDir / kManifestFileName, manifestStatus);
    if (manifestStatus.kind != platform::FileStatus::Kind::regular)
        refuseMissingManifest(archiveDir, MissingManifest::notCompleted);
    // A dangling link under the bag's name counts as existing: the bag is never written through one.
    platform::FileStatus bagStatus;
    if (core::pathExists(bagDir) ||
        (platform::fileStatus(bagDir, bagStatus) == 0 && bagStatus.kind != platform::FileStatus::Kind::missing)) {
        throw ToolError("bag directory already exists: " + bagText);
    }
    // The archive is only read: a bag inside it would add files its checksum list does not know.
    if (isPathInside(bagDir, archiveDir)) {
        throw ToolError("bag directory lies inside the archive directory: " + bagText);
    }
    const ArchiveManifest manifest = readCheckedManifest(archiveDir);
    const std::map<std::string, std::string> listed = requireListedFiles(archiveDir);
    const std::vector<PayloadFile> payload = collectPayload(archiveDir);
    // A file the list does not know fails verify, yet a bag would record it and validate: such an
    // archive is refused as one with a file that does not match, by verify's own rule. The payload
    // was walked first: a file added since is not copied, and every file it holds is checked here.
    // The refusal names both ways out: a stray file (another command's output, say) is moved out,
    // since repair rebuilds the list from every file present and would make it the archive's own.
    const auto unlisted =
        firstUnlistedMember(archiveDir, [&listed](const std::string& relative) { return listed.contains(relative); });
    if (unlisted) {
        const std::string archiveText = core::pathToUtf8(archiveDir);
        const std::string what = "extra file not listed in MANIFEST.sha256: " + core::pathToUtf8(unlisted->path) +
                                 (unlisted->regular ? "" : " (not a regular file)") +
                                 ": the archive does not match MANIFEST.sha256, so no bag was written; ";
        // Repair lists only what could be the archive's own: any other file must go.
        if (!repairWouldList(archiveDir, *unlisted)) {
            throw ToolError(what +
                            "move the file out of the archive folder (repair never lists it as the archive's "
                            "own), then export it again");
        }
        throw ToolError(what +
                        "move the file out of the archive folder if it does not belong to the archive (repair "
                        "would list it as the archive's own); run \"ostrandvale-cli verify " +
                        archiveText + "\" and \"ostrandvale-cli repair " + archiveText + "\", then export it again");
    }

    const std::filesystem::path dataDir = bagDir / "data";
    WrittenBag written(bagDir);
    bool created = false;
    if (const int error = core::makeFolderChain(dataDir, created); error != 0) {
        throw ToolError("cannot create " + core::pathToUtf8(dataDir) + ": " + std::generic_category().message(error));
    }

    BagExportResult result;
    result.bagDir = bagDir;
    std::string manifestText;
    for (const PayloadFile& file : payload) {
        core::throwIfCancelled("bag export");
        const std::filesystem::path destination = dataDir / file.relative;
        const std::filesystem::path parent = destination.parent_path();
        if (core::makeFolderChain(parent, created) != 0) throw ToolError("cannot create " + core::pathToUtf8(parent));
        const int copyError = core::copyFileExclusive(file.source, destination);
        if (copyError != 0) {
            throw ToolError(
                "cannot copy " + core::pathToUtf8(file.source) + " into the bag: " +
                (copyError > 0 ? std::generic_category().message(copyError) : platform::formatSystemError(copyError)));
        }
        written.noteCopy(std::filesystem::path("data") / file.relative);
        // The payload manifest is written only once every copy it names is on stable storage.
        core::flushFileToStableStorage(destination);
        const std::string digest = sha256File(destination);
        // A bag records the bytes it holds and would validate whatever they are: a file that is
        // not what the archive's list promises is damage to repair, never to pass on.
        const auto promised = listed.find(file.relative.generic_string());
        if (promised != listed.end() && promised->second != digest) {
            written.remove();
            throw ToolError(
                "SHA-256 mismatch for " + core::pathToUtf8(file.source) + " (expected " + promised->second + ", got " +
                digest +
                "): the archive does not match MANIFEST.sha256, so no bag was written; run \"ostrandvale-cli repair " +
                core::pathToUtf8(archiveDir) + "\" and export it again");
        }
        manifestText += digest + "  data/" + percentEncodeManifestPath(file.relative.generic_string()) + "\n";
        platform::FileStatus copied;
        if (const int error = platform::fileStatus(destination, copied); error != 0) {
            throw ToolError("cannot read the size of " + core::pathToUtf8(destination) + ": " +
                            std::generic_category().message(error));
        }
        const std::uint64_t size = copied.size;
        result.payloadFiles += 1;
        result.payloadBytes += size;
    }

    core::writeStringAtomically(bagDir / "manifest-sha256.txt", manifestText, "bag payload manifest");
    core::writeStringAtomically(bagDir / "bagit.txt", "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n",
                                "bagit.txt");
    core::writeStringAtomically(bagDir / "bag-info.txt", bagInfoText(manifest, result), "bag-info.txt");
    std::string tagManifest;
    for (const char* name : {"bagit.txt", "bag-info.txt", "manifest-sha256.txt"}) {
        tagManifest += sha256File(bagDir / name) + "  " + name + "\n";
    }
    core::writeStringAtomically(bagDir / "tagmanifest-sha256.txt", tagManifest, "bag tag manifest");
    return result;
}

}  // namespace

BagExportResult exportBag(const std::filesystem::path& archiveDir, const std::filesystem::path& bagDir) {
    requireArchiveFolder(archiveDir, MissingManifest::notCompleted);
    // A repair or signing under way has files that no longer match the list until it ends: that
    // is its work in progress, not damage. Held until the copy is checked.
    const ArchiveReadLock reading(archiveDir);
    return exportCheckedArchive(archiveDir, bagDir);
}

}  // namespace ovl::archive
