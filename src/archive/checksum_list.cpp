#include "archive/checksum_list.h"

#include <string>

#include "archive/archive_file_walk.h"
#include "archive/checksum_list_text.h"
#include "archive/file_hash.h"
#include "core/atomic_file.h"
#include "core/tool_error.h"

namespace ovl {
namespace {

constexpr std::string_view kRecoveryName = "RECOVERY.md";
constexpr std::string_view kReadmeName = "README.txt";
// A capture keeps its completed journal until this list exists, then removes it: the list
// must not name a file that is about to disappear.
constexpr std::string_view kCaptureJournalName = "capture-state.toml";

[[noreturn]] void refuse(const std::string& why) {
    throw ToolError("refusing to replace MANIFEST.sha256 because " + why);
}

}  // namespace

void buildChecksumList(const std::filesystem::path& archiveDir, const ChecksumGuard* guard) {
    const auto files = listArchiveFiles(archiveDir, {kChecksumListName, kArchiveLogName, kCaptureJournalName});
    std::string text;
    text.reserve(files.size() * 100);
    bool recoveryMet = false;
    bool readmeMet = false;
    for (const auto& file : files) {
        const std::string digest = sha256File(file.path);
        if (guard != nullptr) {
            const std::string* expected = nullptr;
            if (file.relative == kRecoveryName) {
                expected = &guard->recoverySha256;
                recoveryMet = true;
            } else if (file.relative == kReadmeName) {
                expected = &guard->readmeSha256;
                readmeMet = true;
            }
            if (expected != nullptr && digest != *expected) {
                refuse("protected " + file.relative + " changed while the new inventory was being built");
            }
        }
        appendChecksumLine(text, digest, file.relative);
    }
    if (guard != nullptr) {
        if (!recoveryMet || !readmeMet) {
            refuse("a protected RECOVERY.md or README.txt disappeared while the new inventory was being built");
        }
        if (sha256File(archiveDir / kChecksumListName) != guard->priorListSha256) {
            refuse("the prior checksum list changed while the new inventory was being built");
        }
    }
    writeStringAtomically(archiveDir / kChecksumListName, text, kChecksumListName);
}

void buildChecksumListUnguarded(const std::filesystem::path& archiveDir) { buildChecksumList(archiveDir, nullptr); }

void replaceChecksumList(const std::filesystem::path& archiveDir, const ChecksumGuard& guard) {
    if (sha256File(archiveDir / kChecksumListName) != guard.priorListSha256) {
        refuse("the prior checksum list changed during this operation");
    }
    for (const auto& [name, expected] : {std::pair{kRecoveryName, &guard.recoverySha256},
                                         std::pair{kReadmeName, &guard.readmeSha256}}) {
        std::string digest;
        try {
            digest = sha256File(archiveDir / name);
        } catch (const ToolError& e) {
            refuse("protected " + std::string(name) + " is unreadable: " + e.what());
        }
        if (digest != *expected) refuse("protected " + std::string(name) + " changed after preflight");
    }
    buildChecksumList(archiveDir, &guard);
}

}  // namespace ovl
