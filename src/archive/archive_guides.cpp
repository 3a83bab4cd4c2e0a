/*
 * Puts the recovery documents and format specifications into an archive, and before an existing
 * archive is changed proves that those documents still have their listed bytes. For a new archive,
 * writeArchiveGuides writes the README, takes the external recovery text or falls back to the
 * built-in one, checks the result and then copies the specifications. For an existing one, both
 * preflightSurvivalDocuments overloads go through checkSurvivalDocuments, which judges everything
 * by reading, confirms that the checksum list has not changed meanwhile, and only then writes and
 * hashes again. The ChecksumGuard it returns carries the prior list's bytes and the listed digests
 * to the calling command.
 */
#include "archive/archive_guides.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

constexpr std::string_view kReadmeName = "README.txt";
constexpr std::string_view kRecoveryName = "RECOVERY.md";
constexpr std::string_view kSpecsFolder = "specs";

// The system's text for an error ("No such file or directory"); the platform's own code for a
// file that is no regular file carries a text of its own.
std::string systemMessage(int error) {
    return error < 0 ? platform::formatSystemError(error) : std::generic_category().message(error);
}

// The last source of the recovery text: there is nothing to fall back on after it, so a failed
// write throws here instead of returning false.
void writeRecoveryText(const std::filesystem::path& archiveDir) {
    const std::string_view text = recoveryText();
    if (!tryWriteRecoveryDocument(archiveDir / kRecoveryName, text.data(), text.size())) {
        throw ToolError("failed to write embedded RECOVERY.md");
    }
}

// True when the external copy was identical to this build's text and is now in the archive.
bool copyMatchingExternalGuide(const std::filesystem::path& archiveDir, const std::filesystem::path& external) {
    platform::FileStatus status;
    // Links are followed because this file is only read from; a link that leads to a regular file
    // is a usable source.
    const int error = platform::fileStatusFollowingLinks(external, status);
    if (error != 0 || status.kind != platform::FileStatus::Kind::regular) {
        // The status call can succeed and still report a missing file. That case is given ENOENT
        // so that the warning carries the system's text; a folder or another kind in its place
        // reads "not found".
        const std::string reason = error != 0 || status.kind == platform::FileStatus::Kind::missing
                                       ? systemMessage(error != 0 ? error : ENOENT)
                                       : std::string("not found");
        core::logWarn("external RECOVERY.md unavailable; using embedded build-time guide. Source: " +
                      core::pathToUtf8(external) + " (" + reason + ")");
        return false;
    }
    const std::uint64_t size = status.size;
    const std::string_view text = recoveryText();
    // A file of another length cannot match, so it is not read at all. Equal length proves nothing
    // yet: the bytes are compared after the read, which is itself bounded by the text's length in
    // case the file has grown since.
    if (size == text.size()) {
        std::string bytes;
        int readError = 0;
        if (readFileBounded(external, text.size(), bytes, readError) == BoundedReadStatus::ok && bytes == text) {
            if (tryWriteRecoveryDocument(archiveDir / kRecoveryName, bytes.data(), bytes.size())) return true;
            // False sends the caller to writeRecoveryText, which tries the same target with the
            // same bytes and throws if that fails too.
            core::logWarn("failed to copy external RECOVERY.md; using embedded build-time guide");
            return false;
        }
    }
    core::logWarn(
        "external RECOVERY.md is not the version-matched guide; using embedded build-time guide (content does "
        "not match this Ostrandvale build)");
    return false;
}

// A packaged format specification is a document of some megabytes at most.
constexpr std::uint64_t kMaxSpecificationBytes = std::uint64_t{64} << 20;

// Reads the whole file into memory, up to 67,108,864 bytes (64 << 20). The error texts leave out
// the path, so a caller that reports them has to add the name, as copyFormatSpecifications does.
std::string readPackagedFile(const std::filesystem::path& path) {
    std::string bytes;
    int error = 0;
    switch (readFileBounded(path, kMaxSpecificationBytes, bytes, error)) {
        case BoundedReadStatus::ok:
            return bytes;
        case BoundedReadStatus::tooLarge:
            throw ToolError("larger than " + core::formatByteSize(kMaxSpecificationBytes));
        default:
            throw ToolError(systemMessage(error));
    }
}

// The archive's specs/ folder, made when missing; empty, or what stands in the way.
std::string makeSpecsFolder(const std::filesystem::path& destination) {
    // Written as every file of the archive is: never through a link, the folder's included.
    platform::FileStatus destinationStatus;
    platform::fileStatus(destination, destinationStatus);
    // Checked before makeFolder, so that a link in the folder's place ends the work with nothing
    // created or written.
    if (destinationStatus.kind == platform::FileStatus::Kind::link) {
        return core::pathToUtf8(destination) + " is a symbolic link";
    }
    bool existed = false;
    const int madeError = platform::makeFolder(destination, existed);
    // A new folder is the archive's owner's, as its files are.
    const int ownedError = madeError != 0 || existed ? 0 : core::inheritNewFolderOwnership(destination);
    if (madeError != 0 || ownedError != 0) {
        return "could not create " + core::pathToUtf8(destination) + ": " +
               systemMessage(madeError != 0 ? madeError : ownedError);
    }
    return {};
}

// Whether the archive file holds exactly the bytes of the given digest (a link does not count).
bool holdsListedBytes(const std::filesystem::path& file, const std::string& listed) {
    // A missing file, a link, a folder and a file that cannot be hashed all answer false, so
    // callers treat every one of them as lost or damaged. The digests are compared as text, letter
    // case included.
    platform::FileStatus status;
    if (platform::fileStatusRefusingLinks(file, status) != 0 || status.kind != platform::FileStatus::Kind::regular) {
        return false;
    }
    try {
        return sha256File(file) == listed;
    } catch (const ToolError&) {
        return false;
    }
}

// A listed specs/ document that is lost or damaged and whose copy this build installs has the
// listed bytes: put back as a survival document is.
struct SpecificationCopy {
    std::string name;
    std::string bytes;
};

// Only reads: the matching copies are returned with their bytes in memory, so that the caller can
// finish its checks before it writes any of them. An empty `installedSpecs` turns the restoring
// off.
std::vector<SpecificationCopy> restorableSpecifications(const std::filesystem::path& archiveDir,
                                                        const std::filesystem::path& installedSpecs) {
    std::vector<SpecificationCopy> copies;
    if (installedSpecs.empty()) return copies;
    std::string text;
    int error = 0;
    if (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, error) !=
        BoundedReadStatus::ok) {
        return copies;
    }
    std::string reason;
    const std::string prefix = std::string(kSpecsFolder) + "/";
    for (const ChecksumLine& line : parseStrictChecksumList(text, reason)) {
        // With the prefix "specs/", the line "specs/a.txt" gives the name "a.txt", while
        // "README.txt" is passed over.
        if (line.path.substr(0, prefix.size()) != prefix) continue;
        const std::string name(line.path.substr(prefix.size()));
        // The name comes from the list and becomes part of a path to read and a path to write, so
        // it must be one plain file name: "specs/" leaves it empty and "specs/sub/a.txt" leaves a
        // '/', and both are skipped.
        if (name.empty() || name.find('/') != std::string::npos || !isSafeListedPath(name)) continue;
        const std::string listed(line.digest);
        if (holdsListedBytes(archiveDir / kSpecsFolder / core::pathFromUtf8(name), listed)) continue;
        try {
            std::string bytes = readPackagedFile(installedSpecs / core::pathFromUtf8(name));
            // An installed copy with other bytes than the listed ones is dropped, since writing it
            // would not fulfil the list. The bytes hashed here are the very ones written later;
            // the installed file is not read again.
            if (core::sha256Hex(bytes.data(), bytes.size()) == listed) copies.push_back({name, std::move(bytes)});
        } catch (const ToolError&) {  // no installed copy: the document stays lost, and is named later
        }
    }
    return copies;
}

// One document's state during checkSurvivalDocuments. `listed` points into the guard being filled,
// so the guard must stay in place while this record is used. `restore` and `unwritable` are not
// set together; both false means the file already has its listed bytes.
struct ProtectedDocument {
    std::string_view name;
    std::string_view text;
    std::string* listed;
    bool restore = false;
    bool unwritable = false;  // lost or damaged, and this build's text is not the listed one
};

}  // namespace

void writeArchiveGuides(const std::filesystem::path& archiveDir, const std::filesystem::path& guideDir) {
    const std::string_view readme = readmeText();
    core::writeFileAtomically(archiveDir / kReadmeName, readme.data(), readme.size(), kReadmeName);
    if (!copyMatchingExternalGuide(archiveDir, guideDir / kRecoveryName)) writeRecoveryText(archiveDir);

    const std::filesystem::path written = archiveDir / kRecoveryName;
    platform::FileStatus status;
    const int error = platform::fileStatusRefusingLinks(written, status);
    // Links are refused here, unlike for the external source: whichever branch wrote the guide,
    // the archive must now hold it as a regular file of its own.
    if (error != 0 || status.kind != platform::FileStatus::Kind::regular) {
        std::string message = "archive recovery guide was not written: " + core::pathToUtf8(written);
        if (error != 0) message += " (" + systemMessage(error) + ")";
        throw ToolError(message);
    }
    copyFormatSpecifications(archiveDir, guideDir);
}

bool tryWriteRecoveryDocument(const std::filesystem::path& target, const void* bytes, std::size_t length) {
    try {
        core::writeFileAtomically(target, bytes, length, kRecoveryName);
        return true;
    } catch (const ToolError&) {
        // The reason is dropped, so the callers word the failure themselves. An exception that is
        // not a ToolError passes through.
        return false;
    }
}

void copyFormatSpecifications(const std::filesystem::path& archiveDir, const std::filesystem::path& guideDir) {
    const std::filesystem::path source = guideDir / kSpecsFolder;
    const std::filesystem::path destination = archiveDir / kSpecsFolder;
    platform::FileStatus sourceStatus;
    // Checked before the destination is made, so that a missing source leaves no empty specs/ in
    // the archive.
    if (platform::fileStatusFollowingLinks(source, sourceStatus) != 0 ||
        sourceStatus.kind != platform::FileStatus::Kind::folder) {
        core::logWarn("format specifications not found at " + core::pathToUtf8(source) +
                      "; this archive will not carry its own copies of the PAR2, Zstandard, SHA-256, TOML, and MD5 "
                      "specifications. The archive is complete and RECOVERY.md is present.");
        return;
    }
    if (const std::string why = makeSpecsFolder(destination); !why.empty()) {
        core::logWarn(why + "; specifications not copied");
        return;
    }

    std::size_t copied = 0;
    std::vector<std::string> failures;
    std::vector<std::string> names;
    // The names are all collected before the first copy. A failure to list them, or to look at one
    // entry below, throws and ends the copying, whereas a file that cannot be read or written is
    // only noted.
    if (const int error = platform::listFolder(source, names); error != 0) {
        throw std::filesystem::filesystem_error("directory_iterator::directory_iterator", source,
                                                std::error_code(error, std::generic_category()));
    }
    for (const std::string& entry : names) {
        const std::filesystem::path name(entry);
        platform::FileStatus status;
        if (const int error = platform::fileStatusFollowingLinks(source / name, status); error != 0) {
            throw std::filesystem::filesystem_error("directory_entry::status", source / name,
                                                    std::error_code(error, std::generic_category()));
        }
        // Subfolders are skipped without a warning. A link to a regular file counts as one, and
        // its content is copied under the link's name.
        if (status.kind != platform::FileStatus::Kind::regular) continue;
        // One bad file does not stop the rest: of five files with one above the size limit, four
        // are copied and the fifth is named in the warning.
        try {
            const std::string bytes = readPackagedFile(source / name);
            core::writeFileAtomically(destination / name, bytes.data(), bytes.size(), core::pathToUtf8(name));
            ++copied;
        } catch (const ToolError& failure) {
            failures.push_back(core::pathToUtf8(name) + " (" + failure.what() + ")");
        }
    }

    if (!failures.empty()) {
        std::string joined;
        for (const auto& failure : failures) {
            if (!joined.empty()) joined += ", ";
            joined += failure;
        }
        core::logWarn("some format specifications could not be copied: " + joined);
    }
    if (copied > 0) core::logInfo("Wrote " + std::to_string(copied) + " format specification(s) to specs/");
}

namespace {

// The list the command's guard takes as the prior one, read as the door saw it: its bytes are
// what a rollback puts back.
std::string readPriorList(const std::filesystem::path& archiveDir) {
    const std::string missing = "cannot safely update this existing archive without its prior MANIFEST.sha256: ";
    const std::string shown = core::pathToUtf8(archiveDir / kChecksumListName);
    std::string text;
    int error = 0;
    switch (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, error)) {
        case BoundedReadStatus::ok:
            return text;
        case BoundedReadStatus::cannotOpen:
            throw ToolError(missing + "failed to open for hashing: " + shown);
        case BoundedReadStatus::tooLarge:
            throw ToolError(missing + shown + " is larger than the " + core::formatByteSize(kMaxChecksumListBytes) +
                            " limit");
        // Leaves the switch for the throw below, the one message that carries the system's error
        // text.
        case BoundedReadStatus::readError:
            break;
    }
    throw ToolError(missing + "error reading " + shown + " for hashing (" + platform::formatSystemError(error) + ")");
}

// Without `unwritable`, a document this build cannot give its listed bytes is refused.
ChecksumGuard checkSurvivalDocuments(const std::filesystem::path& archiveDir, std::vector<std::string>* unwritable,
                                     const std::filesystem::path& installedSpecs) {
    // Nothing is written until both documents have been judged and the list has been read again,
    // so a refusal over README.txt does not leave a RECOVERY.md restored just before it.
    ChecksumGuard guard;
    guard.priorList = readPriorList(archiveDir);
    // Hashed from the bytes in memory, so that the digest and `priorList` describe the same
    // reading of the file.
    guard.priorListSha256 = core::sha256Hex(guard.priorList.data(), guard.priorList.size());

    ProtectedDocument documents[] = {{kRecoveryName, recoveryText(), &guard.recoverySha256},
                                     {kReadmeName, readmeText(), &guard.readmeSha256}};
    for (auto& document : documents) {
        std::string reason;
        // Stores the listed digest straight into the guard. Without one there is nothing to prove
        // the document against, so this refuses even when the caller accepts unwritable documents.
        if (!lookupChecksumEntry(archiveDir, std::filesystem::path(document.name), *document.listed, reason)) {
            throw ToolError(
                "refusing to update this existing archive: cannot establish the prior integrity promise "
                "for " +
                std::string(document.name) + ": " + reason);
        }
        // The file is held against the list, not against this build's text. If the list and the
        // file both say A and this build's text hashes to B, the document is left alone; if the
        // file is lost, B differs from A and the document cannot be restored.
        if (holdsListedBytes(archiveDir / document.name, *document.listed)) continue;
        if (core::sha256Hex(document.text.data(), document.text.size()) != *document.listed) {
            if (unwritable != nullptr) {
                document.unwritable = true;
                unwritable->emplace_back(document.name);
                continue;
            }
            throw ToolError("refusing to update MANIFEST.sha256: " + std::string(document.name) +
                            " is missing or damaged, and this build cannot reproduce the exact bytes promised by the "
                            "prior checksum list");
        }
        document.restore = true;
    }

    // Gathered before the list is read again, because this call reads the list from disk too and
    // the comparison below should cover that reading.
    const std::vector<SpecificationCopy> specifications = restorableSpecifications(archiveDir, installedSpecs);

    std::string again;
    int error = 0;
    // The lookups above went to the file on disk, not to `priorList`. Equal bytes now show that
    // the list still reads as it did at the start; a failed reading is left empty and so counts as
    // a change to any list that has content.
    if (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, again, error) !=
        BoundedReadStatus::ok) {
        again.clear();
    }
    if (again != guard.priorList) throw ToolError("MANIFEST.sha256 changed during survival-document preflight");

    for (const auto& document : documents) {
        if (document.restore) {
            core::writeFileAtomically(archiveDir / document.name, document.text.data(), document.text.size(),
                                      document.name);
        }
    }
    if (!specifications.empty()) {
        const std::filesystem::path folder = archiveDir / kSpecsFolder;
        // Throws where copyFormatSpecifications only warns: the documents to put back here are
        // ones the list already promises.
        if (const std::string why = makeSpecsFolder(folder); !why.empty()) throw ToolError(why);
        for (const SpecificationCopy& copy : specifications) {
            const std::string shown = std::string(kSpecsFolder) + "/" + copy.name;
            core::writeFileAtomically(folder / core::pathFromUtf8(copy.name), copy.bytes.data(), copy.bytes.size(),
                                      shown);
            core::logInfo("Restored " + shown + " from the copy this build installs");
        }
    }
    // Hashes the files on disk again, those found intact earlier included, so the guard is
    // returned only when each document not named as unwritable has its listed bytes at this point.
    for (const auto& document : documents) {
        if (document.unwritable) continue;
        std::string digest;
        try {
            digest = sha256File(archiveDir / document.name);
        } catch (const ToolError&) {
            // An unreadable file ends in the same refusal as one with wrong bytes.
            digest.clear();
        }
        if (digest != *document.listed) {
            throw ToolError("failed to restore the exact checksummed bytes of " + std::string(document.name));
        }
    }
    // For an unwritable document the guard holds the digest the list promises, not that of the
    // file as it stands.
    return guard;
}

}  // namespace

ChecksumGuard preflightSurvivalDocuments(const std::filesystem::path& archiveDir) {
    // The null pointer makes a document that cannot be reproduced a refusal, and the empty path
    // leaves the specifications untouched.
    return checkSurvivalDocuments(archiveDir, nullptr, {});
}

ChecksumGuard preflightSurvivalDocuments(const std::filesystem::path& archiveDir, std::vector<std::string>& unwritable,
                                         const std::filesystem::path& installedSpecs) {
    // Cleared first so that names from an earlier call do not linger. If the call throws, the
    // vector may already hold a name.
    unwritable.clear();
    return checkSurvivalDocuments(archiveDir, &unwritable, installedSpecs);
}

}  // namespace ovl::archive
