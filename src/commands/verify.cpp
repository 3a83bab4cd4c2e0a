/*
 * Runs the verify command in stages that each depend on the one before: options are parsed, the
 * history file is checked, the archive is verified under a read lock, signature requirements are
 * applied, and a provider's listing is compared once the lock is gone. Failures of the archive or
 * its signature leave as exceptions, while provider differences come back as a summary that sets
 * the exit code. The history, when asked for, gets an entry for the local verification and another
 * for the provider comparison.
 */
#include "commands/verify.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_folder_check.h"
#include "archive/archive_folder_lock.h"
#include "archive/hash_listing.h"
#include "archive/provider_hash_list.h"
#include "archive/signature_check.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/time_text.h"
#include "integrity/archive_verification.h"
#include "integrity/health_history.h"

namespace ovl::commands {
namespace {

// The defaults describe a plain run: no raw-image hash, no signature demand, no provider listing
// and no history.
struct VerifyOptions {
    std::filesystem::path archiveDir;
    bool full = false;
    std::optional<std::filesystem::path> hashList;
    core::HashAlgorithm algorithm = core::HashAlgorithm::SHA256;
    bool algorithmGiven = false;
    bool requireSignature = false;
    bool requireTrusted = false;
    std::vector<std::string> trusted;
    std::optional<std::filesystem::path> history;
};

// Notes that the option was typed as well as its value: SHA256 is also the default, so the value
// alone could not tell parseVerifyOptions whether --algorithm was given.
void readAlgorithm(std::size_t& i, const Args& args, VerifyOptions& options) {
    const std::optional<core::HashAlgorithm> parsed = core::parseHashAlgorithm(requireOptionValue(i, args));
    if (!parsed) throw ToolError("--algorithm must be sha256, sha1 or md5");
    options.algorithm = *parsed;
    options.algorithmGiven = true;
}

// Demanding a trusted signer implies demanding a signature, so an unsigned archive fails with the
// message about the missing signature before trust is looked at. The option takes no value, hence
// the unused parameters.
void readRequireTrusted(std::size_t&, const Args&, VerifyOptions& options) {
    options.requireSignature = true;
    options.requireTrusted = true;
}

// Each word is paired with the member it fills, or with a function where an option must check its
// value or set more than one member. The parser and verifyOptionWords both read this table, so a
// new entry reaches both.
constexpr CommandOption<VerifyOptions> kVerifyOptions[] = {
    {"--full", &VerifyOptions::full},
    {"--hash-list", &VerifyOptions::hashList},
    {"--algorithm", &readAlgorithm},
    {"--require-signature", &VerifyOptions::requireSignature},
    {"--require-trusted-signature", &readRequireTrusted},
    {"--trusted", &VerifyOptions::trusted},
    {"--history", &VerifyOptions::history},
};

VerifyOptions parseVerifyOptions(const Args& args) {
    VerifyOptions options;
    parsePositionalsAndOptions(args, 1, kVerifyOptions, "verify requires an archive directory", options);
    options.archiveDir = folderArgument(args[2]);
    // The algorithm names the provider's listing; without one it would be ignored unseen.
    if (options.algorithmGiven && !options.hashList) throw ToolError("--algorithm requires --hash-list");
    return options;
}

// Left at its defaults when no listing is given: checked is false, the counts are zero and clean
// is true, which report can print as they stand and which leads to exit code 0.
struct RemoteSummary {
    bool checked = false;
    std::string algorithm;
    std::uint64_t matched = 0;
    std::uint64_t mismatched = 0;
    std::uint64_t missing = 0;
    std::uint64_t unknown = 0;
    bool clean = true;
};

// Requires options.hashList to be set, as it is dereferenced without a test. Differences are
// returned and logged, not thrown, so that the caller can still print the full result.
RemoteSummary compareWithProvider(const VerifyOptions& options, std::chrono::steady_clock::time_point started) {
    const archive::ProviderHashCheck check =
        archive::checkProviderHashes(options.archiveDir, *options.hashList, options.algorithm);
    // The first ten characters of the time stamp are its date, as in "2024-05-01".
    const std::string summary = archive::describeProviderCheck(check, core::utcTimestampNow().substr(0, 10));
    if (check.listingCreated) {
        core::logInfo("Wrote " + archive::hashListingFileName(options.algorithm) +
                      " and brought MANIFEST.sha256 up to date");
    }
    for (const std::string& path : check.differing) core::logWarn("provider copy differs: " + path);
    for (const std::string& path : check.missingAtProvider) core::logWarn("missing at the provider: " + path);
    for (const std::string& path : check.notInArchive) core::logInfo("listed but not part of this archive: " + path);
    RemoteSummary remote;
    remote.checked = true;
    remote.algorithm = std::string(core::digestTextName(options.algorithm));
    remote.matched = check.matching;
    remote.mismatched = check.differing.size();
    remote.missing = check.missingAtProvider.size();
    remote.unknown = check.notInArchive.size();
    // Entries listed but not part of the archive do not count against it: 5 matching and 2 unknown
    // is clean, while 5 matching and 1 missing is not.
    remote.clean = check.differing.empty() && check.missingAtProvider.empty();
    if (remote.clean) {
        core::logInfo(summary);
    } else {
        core::logWarn(summary);
    }
    // A second entry beside the one cmdVerify has already written for the local pass, with the
    // same start time and the number of matching files as its count.
    if (options.history) {
        integrity::recordHealthOutcome(*options.history, options.archiveDir,
                                       remote.clean ? integrity::kHealthPassed : integrity::kHealthFailed, summary,
                                       check.matching, started);
    }
    return remote;
}

// Prints one form or the other. The porcelain event carries the remote fields even when nothing
// was compared, so its shape stays the same; the plain text puts a remote line first, and only
// after a comparison.
void report(const integrity::VerifyResult& result, const RemoteSummary& remote) {
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "verify");
        core::appendUnsignedField(event, "files_checked", result.files_checked);
        core::appendUnsignedField(event, "par2_sets", result.par2_sets);
        core::appendUnsignedField(event, "par2_healthy", result.par2_healthy);
        core::appendBoolField(event, "raw_image_verified", result.raw_image_verified);
        core::appendStringField(event, "signature", result.signature);
        core::appendBoolField(event, "remote_checked", remote.checked);
        core::appendStringField(event, "remote_algorithm", remote.algorithm);
        core::appendUnsignedField(event, "remote_matched", remote.matched);
        core::appendUnsignedField(event, "remote_mismatched", remote.mismatched);
        core::appendUnsignedField(event, "remote_missing", remote.missing);
        core::appendUnsignedField(event, "remote_unknown", remote.unknown);
        core::appendBoolField(event, "remote_clean", remote.clean);
        core::emitEvent(event);
        return;
    }
    std::string text;
    if (remote.checked) {
        text += "remote_algorithm=" + remote.algorithm + " remote_matched=" + std::to_string(remote.matched) +
                " remote_mismatched=" + std::to_string(remote.mismatched) +
                " remote_missing=" + std::to_string(remote.missing) +
                " remote_unknown=" + std::to_string(remote.unknown) + "\n";
    }
    text += "files_checked=" + std::to_string(result.files_checked) + " par2_sets=" + std::to_string(result.par2_sets) +
            " par2_healthy=" + std::to_string(result.par2_healthy) +
            " raw_image_verified=" + (result.raw_image_verified ? "1" : "0") + " signature=" + result.signature + "\n";
    core::writeStandardOutput(text);
}

}  // namespace

int cmdVerify(const Args& args) {
    const VerifyOptions options = parseVerifyOptions(args);
    // Taken once and handed to every history entry of this run, failed or passed.
    const auto started = std::chrono::steady_clock::now();

    // A history that cannot be written is found before the run, not after it, and so is one
    // inside any archive folder (after the one inside this archive, named as such).
    if (options.history) {
        integrity::requireWritableHealthHistory(*options.history, options.archiveDir);
        core::refuseOutputInsideArchive(*options.history, "--history");
    }
    integrity::VerifyResult result;
    // Held while the archive is read, its signature included: no writer's work in progress is
    // taken for damage. Let go before a hash listing is added, which writes.
    std::optional<archive::ArchiveReadLock> reading;
    try {
        // Comes before the lock, so that a path refused as no archive folder is never locked.
        archive::requireArchiveFolder(options.archiveDir);
        reading.emplace(options.archiveDir);
        result = integrity::runVerify(options.archiveDir, options.full, options.trusted);
    } catch (const ToolError& e) {
        // A lock held past the wait, or a capture at work, leaves the archive unchecked: no
        // verdict for a lock, and the history says why.
        const bool held = dynamic_cast<const archive::FolderHeldError*>(&e) != nullptr;
        // A pointer cast gives null, not an exception, when the error is of another type. The two
        // flags differ on purpose: unchecked only changes the history's wording, while held also
        // keeps the porcelain result event from being sent.
        const bool unchecked = held || dynamic_cast<const archive::CaptureRunningError*>(&e) != nullptr;
        if (options.history) {
            // The verify failure is what the user must see; a history that cannot be written
            // is reported beside it, not in its place.
            try {
                // The count is 0 because a throw leaves no result to take a number from.
                integrity::recordHealthOutcome(
                    *options.history, options.archiveDir, integrity::kHealthFailed,
                    unchecked ? "not checked: " + std::string(e.what()) : std::string(e.what()), 0, started);
            } catch (const ToolError& historyError) {
                core::logError(historyError.what());
            }
        }
        if (core::porcelainMode() && !held) {
            std::string event = core::beginEvent("result");
            core::appendStringField(event, "cmd", "verify");
            core::appendStringField(event, "archive", core::pathToUtf8(options.archiveDir));
            core::appendStringField(event, "health", "fail");
            core::appendStringField(event, "failure", e.what());
            core::emitEvent(event);
        }
        // A bare throw passes on the original exception with its own type, so callers can still
        // tell a held lock from other errors.
        throw;
    }
    // Covers runVerify's outcome only. It is written before the signature requirements and the
    // provider comparison, so a failure in those does not take the entry back.
    if (options.history) {
        integrity::recordHealthOutcome(
            *options.history, options.archiveDir, integrity::kHealthPassed,
            result.raw_image_verified ? "archive and full raw image verified" : "archive verified",
            result.files_checked, started);
    }

    const archive::SignatureCheck signature = archive::checkManifestSignature(options.archiveDir, options.trusted);
    reading.reset();
    if (options.requireSignature && signature.status == archive::kSignatureUnsigned) {
        throw ToolError("archive is unsigned but a signature is required");
    }
    // Stricter than the test above: a signed archive whose signer is not in the list passes that
    // one and stops here.
    if (options.requireTrusted && signature.status != archive::kSignatureTrusted) {
        throw ToolError("archive signer is not in the explicit trusted list");
    }
    // The reported signature text comes from this check, whatever runVerify left in the field.
    result.signature = std::string(archive::signatureStatusName(signature.status));

    RemoteSummary remote;
    if (options.hashList) remote = compareWithProvider(options, started);
    report(result, remote);
    // Reached only after the result is printed. Without a listing, or with a clean one, this gives
    // 0; a single differing or missing file gives 2.
    return remote.checked && !remote.clean ? 2 : 0;
}

std::vector<std::string_view> verifyOptionWords() { return optionWords(kVerifyOptions); }

}  // namespace ovl::commands
