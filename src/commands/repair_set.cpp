/*
 * Finds archive folders under the given roots, groups those that share a replica ID, and runs a
 * repair pass on each grouped copy with the rest of its group as sources. The history file is
 * checked first, then the folders are searched and grouped, and only then does repairing begin.
 * repairCopy turns a pass that throws into counts and messages in the shared SetTotals instead of
 * letting it end the run. Those totals feed the closing log line, the "result" event, the
 * notification and the exit code.
 */
#include "commands/repair_set.h"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "capture/recovery_guide.h"
#include "commands/option_table.h"
#include "core/log.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/time_text.h"
#include "integrity/archive_discovery.h"
#include "integrity/health_history.h"
#include "integrity/notification.h"
#include "integrity/repair_pass.h"
#include "integrity/replica_identity.h"
#include "platform/folder_boundary.h"

namespace ovl::commands {

namespace {

struct RepairSetOptions {
    std::vector<std::filesystem::path> roots;
    std::filesystem::path history;  // empty: no history
    bool skipVerify = false;
    bool notify = false;
};

// A later --history overrides an earlier one.
constexpr CommandOption<RepairSetOptions> kRepairSetOptions[] = {
    {"--root", FolderValue{&RepairSetOptions::roots}},
    {"--history", &RepairSetOptions::history},
    {"--skip-verify", &RepairSetOptions::skipVerify},
    {"--notify", &RepairSetOptions::notify},
};

// Parsing starts at index 2, behind the program path and the command word. At least one root is
// required here, so discovery is never asked to search an empty list.
RepairSetOptions parseRepairSetOptions(const Args& args) {
    RepairSetOptions options;
    parseCommandOptions(args, 2, kRepairSetOptions, options);
    if (options.roots.empty()) throw ToolError("repair-set requires at least one --root");
    return options;
}

// Copies and folders are counted apart. Say five folders are found, one unreadable, two sharing an
// ID and two alone: archives is 3, singleCopyArchives 2, and copiesRepaired plus copiesFailed
// comes to 4 at the end. The unreadable folder is in neither count. copiesRepaired includes copies
// whose pass found nothing to mend.
struct SetTotals {
    std::int32_t archives = 0;
    std::int32_t copiesRepaired = 0;
    std::int32_t copiesFailed = 0;
    std::int32_t singleCopyArchives = 0;
    std::int32_t chunksFromCopies = 0;
    std::int32_t chunksFromRecoveryData = 0;
    std::vector<std::string> unreadable;
    std::vector<std::string> failures;
};

integrity::HealthHistoryRecord historyRecord(const std::string& id, const std::filesystem::path& copy,
                                             std::int32_t outcome, std::uint64_t durationMs, std::string detail) {
    integrity::HealthHistoryRecord record;
    record.checked_utc = core::utcTimestampNow();
    record.archive_id = id;
    record.archive_dir = copy;
    // Set for both passed and failed records, however the command was started.
    record.scheduled = true;
    record.outcome = outcome;
    record.duration_ms = durationMs;
    record.detail = std::move(detail);
    return record;
}

// The "set_member" event of one copy, up to the fields that tell its outcome.
std::string beginSetMemberEvent(const std::string& id, const std::string& copyText, std::size_t copies) {
    std::string event = core::beginEvent("set_member");
    core::appendStringField(event, "archive_id", id);
    core::appendStringField(event, "archive", copyText);
    // The size of the whole group, this copy included, so a lone archive reports 1.
    core::appendUnsignedField(event, "copies", copies);
    return event;
}

// Repairs copies[index] and adds its outcome to the totals. Copies are handled in list order, so
// those before this one have already had their own pass when they serve as sources, while those
// after it have not.
void repairCopy(const RepairSetOptions& options, const std::string& id,
                const std::vector<std::filesystem::path>& copies, std::size_t index, SetTotals& totals) {
    const std::filesystem::path& copy = copies[index];
    const std::string copyText = core::pathToUtf8(copy);
    std::vector<std::filesystem::path> sources;
    for (std::size_t j = 0; j < copies.size(); ++j) {
        // A copy is never its own source: for copies A, B, C and index 1 the sources are A and C.
        // A group of one leaves the list empty.
        if (j != index) sources.push_back(copies[j]);
    }
    // A copy is counted once: once its pass succeeded it stays repaired, and a history or event
    // failure after that is reported as that copy's failure without counting it twice.
    bool repaired = false;
    try {
        // Named so that it lives through the pass, the history record and the event; an unnamed
        // temporary would be gone at the end of its own statement.
        const platform::FolderBoundary boundary(copy);
        // The steady clock keeps the duration right if the system time is changed during a long
        // pass.
        const auto started = std::chrono::steady_clock::now();
        const integrity::RepairPassResult result =
            integrity::runRepairPass(copy, sources, options.skipVerify, capture::findPackagedRecoveryGuide() / "specs");
        const auto elapsed = std::chrono::steady_clock::now() - started;
        repaired = true;
        ++totals.copiesRepaired;
        totals.chunksFromCopies += result.chunks_from_replicas;
        totals.chunksFromRecoveryData += result.chunks_repaired_par2;
        if (!options.history.empty()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            integrity::appendHealthHistory(
                options.history, historyRecord(id, copy, integrity::kHealthPassed, static_cast<std::uint64_t>(ms),
                                               integrity::describeRepairOutcome(result)));
        }
        std::string event = beginSetMemberEvent(id, copyText, copies.size());
        core::appendIntField(event, "chunks_ok", result.chunks_ok);
        core::appendIntField(event, "chunks_from_replicas", result.chunks_from_replicas);
        core::appendIntField(event, "chunks_repaired_par2", result.chunks_repaired_par2);
        core::emitEvent(event);
    } catch (const CancelledError&) {
        // A cancel is not a failed copy: it is neither counted nor recorded here, and it leaves
        // the command before the "result" event. This handler has to stand ahead of the general
        // one.
        throw;
    } catch (const std::exception& e) {
        // Moves the copy from one count to the other. If the pass succeeded but its event threw,
        // copiesRepaired goes from 1 back to 0 and copiesFailed from 0 to 1. The chunk totals
        // already added stay.
        if (repaired) --totals.copiesRepaired;
        ++totals.copiesFailed;
        totals.failures.push_back(copyText + ": " + e.what());
        if (!options.history.empty()) {
            // The duration is given as 0 because the start time belongs to the try block and is
            // out of scope here.
            integrity::appendHealthHistory(options.history,
                                           historyRecord(id, copy, integrity::kHealthFailed, 0, e.what()));
        }
        core::logError("Could not repair " + copyText + ": " + e.what());
        std::string event = beginSetMemberEvent(id, copyText, copies.size());
        core::appendStringField(event, "error", e.what());
        core::emitEvent(event);
    }
}

}  // namespace

int cmdRepairSet(const Args& args) {
    const RepairSetOptions options = parseRepairSetOptions(args);
    // A history the records could not be appended to is refused before any copy is touched,
    // rather than found by the first record once the repairs are done.
    if (!options.history.empty()) integrity::requireWritableHealthHistory(options.history);
    const std::vector<std::filesystem::path> found = integrity::discoverArchives(options.roots);
    // Nor may it lie in a copy: a record there would be a file the copy's checksum list does not
    // know, and fail its next check.
    if (!options.history.empty()) {
        for (const std::filesystem::path& directory : found) {
            integrity::refuseHistoryInsideArchive(options.history, directory);
        }
        // Nor may it lie in any other archive folder.
        core::refuseOutputInsideArchive(options.history, "--history");
    }

    SetTotals totals;
    // Ordered by ID text: groups are repaired in ascending byte order of their IDs.
    std::map<std::string, std::vector<std::filesystem::path>> groups;
    for (const std::filesystem::path& directory : found) {
        try {
            const platform::FolderBoundary boundary(directory);
            // The ID is worked out before the map is touched, so a manifest that cannot be read
            // leaves no empty group behind. The groups.empty() test below relies on this.
            groups[integrity::replicaCompatibilityId(archive::readCheckedManifest(directory))].push_back(directory);
        } catch (const std::exception& e) {
            const std::string text = core::pathToUtf8(directory);
            // Kept apart from the failures: a skipped folder is listed in the result but does not
            // change the exit code while some other archive is readable.
            totals.unreadable.push_back(text + ": " + e.what());
            core::logWarn("Skipping " + text + ": " + e.what());
        }
    }
    if (groups.empty()) {
        // Each archive found is named with the reason it was skipped, which the user must mend.
        std::string text = "no readable archives found under the given roots";
        for (const std::string& skipped : totals.unreadable) text += "; skipped " + skipped;
        throw ToolError(text);
    }

    for (const auto& [id, copies] : groups) {
        ++totals.archives;
        if (copies.size() == 1) ++totals.singleCopyArchives;
        core::logInfo("=== Archive " + id + ": " + std::to_string(copies.size()) + " cop" +
                      (copies.size() == 1 ? "y" : "ies") + " ===");
        // One copy at a time, since each pass reads from the others in its group.
        for (std::size_t i = 0; i < copies.size(); ++i) repairCopy(options, id, copies, i, totals);
    }

    core::logInfo("Set repair finished: " + std::to_string(totals.archives) + " archive(s), " +
                  std::to_string(totals.copiesRepaired) + " cop(y/ies) checked and repaired, " +
                  std::to_string(totals.copiesFailed) + " failed");
    // Emitted even when copies failed; the failures array then holds one "path: reason" text for
    // each.
    std::string event = core::beginEvent("result");
    core::appendStringField(event, "cmd", "repair-set");
    core::appendIntField(event, "archives", totals.archives);
    core::appendIntField(event, "copies_repaired", totals.copiesRepaired);
    core::appendIntField(event, "copies_failed", totals.copiesFailed);
    core::appendIntField(event, "single_copy_archives", totals.singleCopyArchives);
    core::appendIntField(event, "chunks_from_copies", totals.chunksFromCopies);
    core::appendIntField(event, "chunks_from_recovery_data", totals.chunksFromRecoveryData);
    core::appendStringArrayField(event, "unreadable", totals.unreadable);
    core::appendStringArrayField(event, "failures", totals.failures);
    core::emitEvent(event);

    if (options.notify) {
        // The failed count goes first. An empty text means there is nothing to show.
        const std::string text = integrity::scheduledRepairToastText(totals.copiesFailed, totals.copiesRepaired);
        if (!text.empty()) integrity::showToast("Ostrandvale", text);
    }
    return totals.copiesFailed == 0 ? 0 : 2;
}

std::vector<std::string_view> repairSetOptionWords() { return optionWords(kRepairSetOptions); }

}  // namespace ovl::commands
