#include "capture/journal/journal_reconciliation.h"

#include <system_error>
#include <unordered_set>

#include "base/tool_error.h"
#include "capture/journal/journal_validation.h"
#include "capture/journal/journal_writer.h"
#include "core/time_text.h"

namespace ovl::capture {
namespace {

constexpr std::string_view kJournalTemporaryPrefix = "capture-state.toml.tmp.";

bool allDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool isChunkPartName(std::string_view name, std::string_view base) {
    const std::string prefix = std::string(base) + ".part";
    if (name.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = name.substr(prefix.size());
    constexpr std::string_view kPartial = ".partial";
    if (rest.size() >= 9 && rest.substr(rest.size() - kPartial.size()) == kPartial) {
        rest.remove_suffix(kPartial.size());
    }
    return rest.size() >= 4 && allDigits(rest);
}

void removeCaptureArtifact(const std::filesystem::path& archiveDir, std::string_view name,
                           std::vector<std::string>& removed) {
    if (!isSafeArchiveFileName(name)) throw ToolError("refusing to remove unsafe capture artifact name");
    std::error_code ec;
    const bool deleted = std::filesystem::remove(archiveDir / std::filesystem::path(std::string(name)), ec);
    if (ec) {
        throw ToolError("failed to remove incomplete capture artifact " + std::string(name) + ": " +
                        ec.message());
    }
    if (deleted) removed.emplace_back(name);
}

std::vector<std::string> reconcileCaptureJournal(const std::filesystem::path& archiveDir, CaptureJournal& journal,
                                                 bool sweepStaleFiles) {
    validateCaptureJournal(journal);

    // Every committed chunk is checked before anything is deleted, so a refused resume leaves
    // the directory as it found it.
    std::unordered_set<std::string> committed;
    for (const archive::ChunkRecord& chunk : journal.chunks) {
        const std::filesystem::path path = archiveDir / std::filesystem::path(chunk.filename);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec) || ec) {
            throw ToolError("committed capture chunk is missing: " + chunk.filename);
        }
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec || size != chunk.compressed_size) {
            throw ToolError("committed capture chunk size differs: " + chunk.filename);
        }
        committed.insert(chunk.filename);
    }

    std::vector<std::string> removed;
    bool changed = false;
    CaptureTransaction& t = journal.transaction;
    if (t.active) {
        removeCaptureArtifact(archiveDir, t.partial_filename, removed);
        // Renamed to its final name but never recorded as committed: disposable too.
        if (committed.count(t.final_filename) == 0) {
            removeCaptureArtifact(archiveDir, t.final_filename, removed);
        }
        t = CaptureTransaction{};
        changed = true;
    }

    if (sweepStaleFiles) {
        std::error_code ec;
        std::filesystem::directory_iterator it(archiveDir, ec);
        if (ec) throw ToolError("failed to enumerate capture directory: " + ec.message());
        std::vector<std::string> stale;
        // Advancing throws the library's own error, which the dispatcher reports as unexpected.
        for (; it != std::filesystem::directory_iterator(); ++it) {
            std::error_code statusError;
            if (!it->is_regular_file(statusError) || statusError) continue;
            const std::string name = it->path().filename().string();
            if (committed.count(name) != 0) continue;
            if (isChunkPartName(name, journal.options.image_base_name) ||
                name.rfind(kJournalTemporaryPrefix, 0) == 0) {
                stale.push_back(name);
            }
        }
        for (const std::string& name : stale) removeCaptureArtifact(archiveDir, name, removed);
    }

    if (changed) {
        journal.updated_utc = core::utcTimestampNow();
        saveCaptureJournal(archiveDir, journal);
    }
    return removed;
}

}  // namespace ovl::capture
