#include "commands/verify.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_folder_check.h"
#include "archive/hash_listing.h"
#include "archive/provider_hash_list.h"
#include "archive/signature_check.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/time_text.h"
#include "base/tool_error.h"
#include "integrity/archive_verification.h"
#include "integrity/health_history.h"

namespace ovl {
namespace {

struct VerifyOptions {
    std::filesystem::path archiveDir;
    bool full = false;
    std::optional<std::filesystem::path> hashList;
    HashAlgorithm algorithm = HashAlgorithm::SHA256;
    bool requireSignature = false;
    bool requireTrusted = false;
    std::vector<std::string> trusted;
    std::optional<std::filesystem::path> history;
};

void readAlgorithm(std::size_t& i, const Args& args, VerifyOptions& options) {
    const std::optional<HashAlgorithm> parsed = parseHashAlgorithm(requireOptionValue(i, args));
    if (!parsed) throw ToolError("--algorithm must be sha256, sha1 or md5");
    options.algorithm = *parsed;
}

void readRequireTrusted(std::size_t&, const Args&, VerifyOptions& options) {
    options.requireSignature = true;
    options.requireTrusted = true;
}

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
    if (args.size() < 3) throw ToolError("verify requires an archive directory");
    VerifyOptions options;
    options.archiveDir = pathFromUtf8(args[2]);
    parseCommandOptions(args, 3, kVerifyOptions, options);
    return options;
}

struct RemoteSummary {
    bool checked = false;
    std::string algorithm;
    std::uint64_t matched = 0;
    std::uint64_t mismatched = 0;
    std::uint64_t missing = 0;
    std::uint64_t unknown = 0;
    bool clean = true;
};

RemoteSummary compareWithProvider(const VerifyOptions& options, std::chrono::steady_clock::time_point started) {
    const ProviderHashCheck check = checkProviderHashes(options.archiveDir, *options.hashList, options.algorithm);
    const std::string summary = describeProviderCheck(check, utcTimestampNow().substr(0, 10));
    if (check.listingCreated) {
        logInfo("Wrote " + hashListingFileName(options.algorithm) + " and brought MANIFEST.sha256 up to date");
    }
    for (const std::string& path : check.differing) logWarn("provider copy differs: " + path);
    for (const std::string& path : check.missingAtProvider) logWarn("missing at the provider: " + path);
    for (const std::string& path : check.notInArchive) logInfo("listed but not part of this archive: " + path);
    RemoteSummary remote;
    remote.checked = true;
    remote.algorithm = std::string(digestTextName(options.algorithm));
    remote.matched = check.matching;
    remote.mismatched = check.differing.size();
    remote.missing = check.missingAtProvider.size();
    remote.unknown = check.notInArchive.size();
    remote.clean = check.differing.empty() && check.missingAtProvider.empty();
    if (remote.clean) {
        logInfo(summary);
    } else {
        logWarn(summary);
    }
    if (options.history) {
        recordHealthOutcome(*options.history, options.archiveDir, remote.clean ? kHealthPassed : kHealthFailed, summary,
                            check.matching, started);
    }
    return remote;
}

void report(const VerifyResult& result, const RemoteSummary& remote) {
    if (porcelainMode()) {
        std::string event = beginEvent("result");
        appendStringField(event, "cmd", "verify");
        appendUnsignedField(event, "files_checked", result.files_checked);
        appendUnsignedField(event, "par2_sets", result.par2_sets);
        appendUnsignedField(event, "par2_healthy", result.par2_healthy);
        appendBoolField(event, "raw_image_verified", result.raw_image_verified);
        appendStringField(event, "signature", result.signature);
        appendBoolField(event, "remote_checked", remote.checked);
        appendStringField(event, "remote_algorithm", remote.algorithm);
        appendUnsignedField(event, "remote_matched", remote.matched);
        appendUnsignedField(event, "remote_mismatched", remote.mismatched);
        appendUnsignedField(event, "remote_missing", remote.missing);
        appendUnsignedField(event, "remote_unknown", remote.unknown);
        appendBoolField(event, "remote_clean", remote.clean);
        emitEvent(event);
        return;
    }
    std::string text;
    if (remote.checked) {
        text += "remote_algorithm=" + remote.algorithm + " remote_matched=" + std::to_string(remote.matched) +
                " remote_mismatched=" + std::to_string(remote.mismatched) +
                " remote_missing=" + std::to_string(remote.missing) + " remote_unknown=" + std::to_string(remote.unknown) +
                "\n";
    }
    text += "files_checked=" + std::to_string(result.files_checked) + " par2_sets=" + std::to_string(result.par2_sets) +
            " par2_healthy=" + std::to_string(result.par2_healthy) +
            " raw_image_verified=" + (result.raw_image_verified ? "1" : "0") + " signature=" + result.signature + "\n";
    writeStandardOutput(text);
}

}  // namespace

int cmdVerify(const Args& args) {
    const VerifyOptions options = parseVerifyOptions(args);
    const auto started = std::chrono::steady_clock::now();

    VerifyResult result;
    try {
        requireArchiveFolder(options.archiveDir);
        result = runVerify(options.archiveDir, options.full);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        if (options.history) {
            // The verify failure is what the user must see; a history that cannot be written
            // is reported beside it, not in its place.
            try {
                recordHealthOutcome(*options.history, options.archiveDir, kHealthFailed, e.what(), 0, started);
            } catch (const ToolError& historyError) {
                logError(historyError.what());
            }
        }
        if (porcelainMode()) {
            std::string event = beginEvent("result");
            appendStringField(event, "cmd", "verify");
            appendStringField(event, "archive", pathToUtf8(options.archiveDir));
            appendStringField(event, "health", "fail");
            appendStringField(event, "failure", e.what());
            emitEvent(event);
        }
        throw;
    }
    if (options.history) {
        recordHealthOutcome(*options.history, options.archiveDir, kHealthPassed,
                            result.raw_image_verified ? "archive and full raw image verified" : "archive verified",
                            result.files_checked, started);
    }

    const SignatureCheck signature = checkManifestSignature(options.archiveDir, options.trusted);
    if (options.requireSignature && signature.status == kSignatureUnsigned) {
        throw ToolError("archive is unsigned but a signature is required");
    }
    if (options.requireTrusted && signature.status != kSignatureTrusted) {
        throw ToolError("archive signer is not in the explicit trusted list");
    }
    result.signature = std::string(signatureStatusName(signature.status));

    RemoteSummary remote;
    if (options.hashList) remote = compareWithProvider(options, started);
    report(result, remote);
    return remote.checked && !remote.clean ? 2 : 0;
}

}  // namespace ovl
