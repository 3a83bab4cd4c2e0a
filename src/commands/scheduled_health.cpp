#include "commands/scheduled_health.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_folder_lock.h"
#include "archive/archive_path_rules.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/control.h"
#include "core/lock_wait.h"
#include "core/log.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/time_text.h"
#include "integrity/archive_discovery.h"
#include "integrity/archive_verification.h"
#include "integrity/health_history.h"
#include "integrity/notification.h"
#include "integrity/replica_identity.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"

namespace ovl::commands {
namespace {

struct ScheduledHealthOptions {
    std::vector<std::filesystem::path> roots;
    std::filesystem::path history;
    bool full = false;
    bool notify = false;
};

// A later --history overrides an earlier one.
constexpr CommandOption<ScheduledHealthOptions> kScheduledHealthOptions[] = {
    {"--root", FolderValue{&ScheduledHealthOptions::roots}},
    {"--history", &ScheduledHealthOptions::history},
    {"--full", &ScheduledHealthOptions::full},
    {"--notify", &ScheduledHealthOptions::notify},
};

ScheduledHealthOptions parseScheduledHealthOptions(const Args& args) {
    ScheduledHealthOptions options;
    parseCommandOptions(args, 2, kScheduledHealthOptions, options);
    if (options.roots.empty() || options.history.empty()) {
        throw ToolError("scheduled-health requires --root and --history");
    }
    return options;
}

// One folder of the pass: an archive to check, or a folder the search could not examine (a
// missing root, an unreadable folder), which is reported like an archive that failed.
struct PassEntry {
    std::filesystem::path directory;
    std::optional<std::string> searchFailure;
};

std::vector<PassEntry> passEntries(const std::vector<std::filesystem::path>& roots) {
    std::vector<integrity::DiscoveryFailure> failures;
    std::vector<PassEntry> entries;
    for (std::filesystem::path& found : integrity::discoverArchives(roots, failures))
        entries.push_back({std::move(found), std::nullopt});
    for (integrity::DiscoveryFailure& failure : failures) {
        entries.push_back({std::move(failure.path), std::move(failure.message)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const PassEntry& a, const PassEntry& b) {
        return archive::directoryKey(a.directory) < archive::directoryKey(b.directory);
    });
    return entries;
}

std::uint64_t millisecondsSince(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// How long a pass waits, in all, for archives another command holds: long enough for a repair of
// a large archive to end, and one bound for the whole pass, so that locks on many archives (of a
// writer that never ends, or anyone's who may open the folders) put off the night's report by no
// more than that.
constexpr std::chrono::seconds kPassLockWait = std::chrono::hours(12);

std::string_view outcomeWord(std::int32_t outcome) {
    if (outcome == integrity::kHealthPassed) return "passed";
    return outcome == integrity::kHealthCancelled ? "cancelled" : "failed";
}

void emitArchiveEvent(const integrity::HealthHistoryRecord& record) {
    std::string event = core::beginEvent("scheduled-health");
    core::appendStringField(event, "archive_id", record.archive_id);
    core::appendStringField(event, "archive", core::pathToUtf8(record.archive_dir));
    core::appendStringField(event, "outcome", outcomeWord(record.outcome));
    core::appendStringField(event, "detail", record.detail);
    core::appendUnsignedField(event, "files_checked", record.files_checked);
    core::emitEvent(event);
}

// One archive's check, from the moment the pass turns to it to its record.
struct ArchiveCheck {
    const PassEntry* entry = nullptr;
    integrity::HealthHistoryRecord record;
    std::chrono::steady_clock::time_point started;
    bool recorded = false;
};

struct PassCounts {
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
};

ArchiveCheck beginCheck(const PassEntry& entry) {
    ArchiveCheck check;
    check.entry = &entry;
    check.record.checked_utc = core::utcTimestampNow();
    check.record.archive_dir = entry.directory;
    check.record.scheduled = true;
    check.record.archive_id = integrity::unreadableArchiveId(core::absolutePathOrGiven(entry.directory));
    core::logInfo("Checking " + core::pathToUtf8(entry.directory));
    check.started = std::chrono::steady_clock::now();
    return check;
}

void appendRecord(ArchiveCheck& check, const ScheduledHealthOptions& options) {
    check.record.duration_ms = millisecondsSince(check.started);
    check.recorded = true;
    // A history that cannot be written ends the pass: the night's results would be lost.
    integrity::appendHealthHistory(options.history, check.record);
}

void recordCancelled(ArchiveCheck& check, const ScheduledHealthOptions& options) {
    check.record.outcome = integrity::kHealthCancelled;
    check.record.detail = "cancelled";
    appendRecord(check, options);
}

// An archive still held when the pass's wait has run out is not checked, and that is recorded,
// and counted, as a failure naming the holder: a lock never hides an archive from the nightly
// check.
void recordNotChecked(integrity::HealthHistoryRecord& record, const archive::FolderHeldError& e) {
    record.files_checked = 0;
    record.outcome = integrity::kHealthFailed;
    record.detail = "not checked: " + std::string(e.what());
    core::logError("Health check not run for " + core::pathToUtf8(record.archive_dir) + ": " + e.what());
}

void endCheck(ArchiveCheck& check, const ScheduledHealthOptions& options, PassCounts& counts) {
    if (check.record.outcome == integrity::kHealthPassed) ++counts.passed;
    if (check.record.outcome == integrity::kHealthFailed) ++counts.failed;
    appendRecord(check, options);
    emitArchiveEvent(check.record);
}

// Runs a step of the check: true when the step ended it (and the record says how), false when it
// met a writer's lock and the check must wait. Whatever the step throws ends the check as a
// failure; a cancel is recorded as such and then travels on.
template <typename Step>
bool runStep(ArchiveCheck& check, const ScheduledHealthOptions& options, Step&& step) {
    integrity::HealthHistoryRecord& record = check.record;
    try {
        if (!step()) return false;
    } catch (const CancelledError&) {
        recordCancelled(check, options);
        throw;
    } catch (const archive::FolderHeldError& e) {
        recordNotChecked(record, e);
    } catch (const std::exception& e) {
        record.files_checked = 0;
        record.outcome = integrity::kHealthFailed;
        record.detail = e.what();
        core::logError("Health check failed for " + core::pathToUtf8(record.archive_dir) + ": " + e.what());
    }
    return true;
}

void verifyInto(integrity::HealthHistoryRecord& record, const ScheduledHealthOptions& options) {
    const integrity::VerifyResult result = integrity::runVerify(record.archive_dir, options.full);
    record.outcome = integrity::kHealthPassed;
    record.files_checked = result.files_checked;
    record.detail = result.raw_image_verified ? "archive and full raw image verified" : "archive verified";
}

// The first try at an archive, which never waits. An archive another command is writing to (a
// repair whose engine runs for minutes) is read once the writer has ended: until then its files
// do not match the list. Its check waits until every archive that is free has been checked, so
// that one held archive puts off no other's result.
bool checkIfFree(ArchiveCheck& check, const ScheduledHealthOptions& options) {
    return runStep(check, options, [&] {
        const PassEntry& entry = *check.entry;
        if (entry.searchFailure) throw ToolError(*entry.searchFailure);
        const platform::FolderBoundary boundary(entry.directory);
        check.record.archive_id = integrity::replicaCompatibilityId(archive::readCheckedManifest(entry.directory));
        const archive::ArchiveReadLock reading(entry.directory, archive::ArchiveReadLock::NoWait{});
        if (reading.writerHolds()) return false;
        verifyInto(check.record, options);
        return true;
    });
}

// Waits for the held archives all at once, within the pass's one bound (`wait`), and checks each
// as its writer lets go.
void checkAsFreed(std::vector<ArchiveCheck>& held, const ScheduledHealthOptions& options, std::chrono::seconds wait,
                  PassCounts& counts) {
    std::vector<std::filesystem::path> folders;
    for (const ArchiveCheck& check : held) folders.push_back(check.entry->directory);
    archive::waitForWriters(
        folders, wait, "the " + core::waitText(wait) + " this pass waits for held archives",
        [&](std::size_t i) {
            runStep(held[i], options, [&] {
                verifyInto(held[i].record, options);
                return true;
            });
            endCheck(held[i], options, counts);
        },
        [&](std::size_t i, const archive::FolderHeldError& e) {
            recordNotChecked(held[i].record, e);
            endCheck(held[i], options, counts);
        });
}

// Checks every archive that is free, then waits for the held ones. A cancel records as cancelled
// every check begun and not ended, a held archive's included, and then travels on.
PassCounts runPass(const std::vector<PassEntry>& entries, const ScheduledHealthOptions& options,
                   std::chrono::seconds wait) {
    PassCounts counts;
    std::vector<ArchiveCheck> held;
    try {
        for (const PassEntry& entry : entries) {
            core::throwIfCancelled("scheduled archive health");
            ArchiveCheck check = beginCheck(entry);
            if (checkIfFree(check, options)) {
                endCheck(check, options, counts);
            } else {
                held.push_back(std::move(check));
            }
        }
        if (!held.empty()) checkAsFreed(held, options, wait, counts);
    } catch (const CancelledError&) {
        for (ArchiveCheck& check : held) {
            if (!check.recorded) recordCancelled(check, options);
        }
        throw;
    }
    return counts;
}

// The notification counts are 32-bit; a pass beyond that still says "a great many".
std::int32_t toastCount(std::uint64_t count) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(count, INT32_MAX));
}

}  // namespace

int cmdScheduledHealth(const Args& args) {
    const ScheduledHealthOptions options = parseScheduledHealthOptions(args);
    integrity::requireWritableHealthHistory(options.history);
    const std::vector<PassEntry> entries = passEntries(options.roots);
    // Nor may the history lie in an archive of the pass: a record there would be a file that
    // archive's checksum list does not know, and fail its next check.
    for (const PassEntry& entry : entries) integrity::requireWritableHealthHistory(options.history, entry.directory);
    // Nor in any other archive folder.
    core::refuseOutputInsideArchive(options.history, "--history");

    // A history folder the pass makes is held for the whole pass, so that every record goes
    // below the descriptor of the folder made, never through a link put at its name meanwhile.
    std::optional<core::OutputFolder> historyFolder;
    if (!entries.empty() && options.history.has_parent_path())
        historyFolder.emplace(options.history.parent_path(), core::OutputFolder::Existing::followed, "--history",
                              platform::kSharedFolderMode);

    const PassCounts counts = runPass(entries, options, core::lockWait(kPassLockWait));
    const std::uint64_t passed = counts.passed;
    const std::uint64_t failed = counts.failed;

    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "scheduled-health");
        core::appendUnsignedField(event, "archives", entries.size());
        core::appendUnsignedField(event, "passed", passed);
        core::appendUnsignedField(event, "failed", failed);
        core::appendStringField(event, "history", core::pathToUtf8(options.history));
        core::emitEvent(event);
    } else {
        const std::string line = "archives=" + std::to_string(entries.size()) + " passed=" + std::to_string(passed) +
                                 " failed=" + std::to_string(failed) + "\n";
        core::writeStandardOutput(line);
    }

    if (options.notify) {
        const std::string text = integrity::scheduledCheckToastText(toastCount(failed), toastCount(entries.size()));
        if (!text.empty()) integrity::showToast("Ostrandvale", text);
    }
    return failed == 0 ? 0 : 2;
}

std::vector<std::string_view> scheduledHealthOptionWords() { return optionWords(kScheduledHealthOptions); }

}  // namespace ovl::commands
