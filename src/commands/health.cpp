#include "commands/health.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_folder_check.h"
#include "archive/archive_folder_lock.h"
#include "archive/archive_owners.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "integrity/archive_health.h"
#include "integrity/archive_verification.h"
#include "integrity/health_history.h"
#include "platform/durable_file.h"

namespace ovl::commands {
namespace {

struct HealthOptions {
    std::filesystem::path archiveDir;
    bool full = false;
    std::optional<std::filesystem::path> history;
};

constexpr CommandOption<HealthOptions> kHealthOptions[] = {
    {"--full", &HealthOptions::full},
    {"--history", &HealthOptions::history},
};

HealthOptions parseHealthOptions(const Args& args) {
    HealthOptions options;
    parsePositionalsAndOptions(args, 1, kHealthOptions, "health requires an archive directory", options);
    options.archiveDir = folderArgument(args[2]);
    return options;
}

void reportPassed(const integrity::ArchiveHealthFacts& facts, const integrity::VerifyResult& result,
                  const std::vector<std::string>& warnings) {
    const char* health = warnings.empty() ? "ok" : "warn";
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        integrity::writeHealthEvent(facts, event);
        core::appendUnsignedField(event, "files_checked", result.files_checked);
        core::appendUnsignedField(event, "par2_sets", result.par2_sets);
        core::appendUnsignedField(event, "par2_healthy", result.par2_healthy);
        core::appendBoolField(event, "raw_image_verified", result.raw_image_verified);
        core::appendStringField(event, "signature", result.signature);
        core::appendStringArrayField(event, "warnings", warnings);
        core::appendStringField(event, "health", health);
        core::emitEvent(event);
        return;
    }
    std::string text = "archive_files_checked=" + std::to_string(result.files_checked) +
                       " par2_sets=" + std::to_string(result.par2_sets) +
                       " par2_healthy=" + std::to_string(result.par2_healthy) +
                       " raw_image_verified=" + (result.raw_image_verified ? "1" : "0") + "\n";
    text += "signature=" + result.signature + "\n";
    for (const std::string& warning : warnings) text += "WARN " + warning + "\n";
    text += std::string("health=") + health + "\n";
    core::writeStandardOutput(text);
}

void reportFailed(const integrity::ArchiveHealthFacts& facts, const std::string& message) {
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        integrity::writeHealthEvent(facts, event);
        core::appendStringField(event, "health", "fail");
        core::appendStringField(event, "failure", message);
        core::emitEvent(event);
        return;
    }
    core::writeStandardOutput("health=fail\nfailure=" + core::escapeControlCharacters(message) + "\n");
}

}  // namespace

int cmdHealth(const Args& args) {
    const HealthOptions options = parseHealthOptions(args);
    // Failures before the verify pass (a folder that is no finished archive, an unreadable
    // manifest) are the dispatcher's to report: no verdict and no history record, since nothing
    // was checked. A capture at work and a lock held past the wait leave a sound archive
    // unchecked, which is recorded, below; so is a file of another account's that the archive
    // would be taken at, which fails it.
    std::exception_ptr captureRunning;
    std::exception_ptr anotherAccounts;
    try {
        archive::requireArchiveFolder(options.archiveDir);
    } catch (const archive::CaptureRunningError&) {
        if (!options.history) throw;
        captureRunning = std::current_exception();
    } catch (const archive::AnotherAccountsFileError&) {
        if (!options.history) throw;
        anotherAccounts = std::current_exception();
    }
    if (options.history) {
        integrity::requireWritableHealthHistory(*options.history, options.archiveDir);
        core::refuseOutputInsideArchive(*options.history, "--history");
    }
    auto started = std::chrono::steady_clock::now();
    // The history's folder is made for the first record and held for a second one: a passed
    // record refused because root's new folder was replaced leads to the failure record, which
    // must never reach that folder by its name again.
    std::optional<core::OutputFolder> historyFolder;
    std::exception_ptr historyFolderFailure;
    const auto record = [&](std::int32_t outcome, const std::string& detail, std::uint64_t filesChecked) {
        if (historyFolderFailure) std::rethrow_exception(historyFolderFailure);
        if (!historyFolder && options.history->has_parent_path()) {
            try {
                historyFolder.emplace(options.history->parent_path(), core::OutputFolder::Existing::followed,
                                      "--history", platform::kSharedFolderMode);
            } catch (const ToolError&) {
                historyFolderFailure = std::current_exception();
                throw;
            }
        }
        integrity::recordHealthOutcome(*options.history, options.archiveDir, outcome, detail, filesChecked, started);
    };
    // Held from before the archive's status is read to the end of the verify pass: no writer's
    // work in progress is taken for damage. A lock held past the wait leaves the archive
    // unchecked: no verdict, and the history says why.
    if (anotherAccounts) {
        try {
            std::rethrow_exception(anotherAccounts);
        } catch (const archive::AnotherAccountsFileError& e) {
            record(integrity::kHealthFailed, e.what(), 0);
            throw;
        }
    }
    std::optional<archive::ArchiveReadLock> reading;
    try {
        if (captureRunning) std::rethrow_exception(captureRunning);
        reading.emplace(options.archiveDir);
    } catch (const archive::CaptureRunningError& e) {
        record(integrity::kHealthFailed, "not checked: " + std::string(e.what()), 0);
        throw;
    } catch (const archive::FolderHeldError& e) {
        if (options.history) record(integrity::kHealthFailed, "not checked: " + std::string(e.what()), 0);
        throw;
    }
    integrity::ArchiveHealthFacts facts = integrity::readArchiveHealthStatus(options.archiveDir);
    if (!core::porcelainMode()) core::writeStandardOutput(integrity::archiveHealthStatusLines(facts));
    integrity::readArchiveHealthIdentity(facts);
    if (!core::porcelainMode()) core::writeStandardOutput(integrity::archiveHealthIdentityLines(facts));

    started = std::chrono::steady_clock::now();
    try {
        const integrity::VerifyResult result = integrity::runVerify(options.archiveDir, options.full);
        const std::vector<std::string> warnings = integrity::archiveHealthWarnings(facts, result);
        if (options.history) {
            record(integrity::kHealthPassed, integrity::archiveHealthDetail(result.raw_image_verified, warnings),
                   result.files_checked);
        }
        reportPassed(facts, result, warnings);
        return warnings.empty() ? 0 : 1;
    } catch (const ToolError& e) {
        if (options.history) record(integrity::kHealthFailed, e.what(), 0);
        reportFailed(facts, e.what());
        return 2;
    }
}

std::vector<std::string_view> healthOptionWords() { return optionWords(kHealthOptions); }

}  // namespace ovl::commands
