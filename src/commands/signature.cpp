/*
 * Prints one verdict on an archive's manifest signature and turns it into an exit code. The
 * signature is checked first, then compared with what the manifest itself declares, both under one
 * read lock. The verdict goes out before the exit code is chosen, so a caller also gets the result
 * line or event when the command returns 2.
 */
#include "commands/signature.h"

#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_folder_check.h"
#include "archive/archive_folder_lock.h"
#include "archive/manifest_reader.h"
#include "archive/signature_check.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"

namespace ovl::commands {

namespace {

struct SignatureOptions {
    std::vector<std::string> trusted;
    bool require = false;
};

constexpr CommandOption<SignatureOptions> kSignatureOptions[] = {
    {"--trusted", &SignatureOptions::trusted},
    // verify names the same demand --require-signature; both spellings are accepted.
    {"--require", &SignatureOptions::require},
    {"--require-signature", &SignatureOptions::require},
};

}  // namespace

int cmdSignature(const Args& args) {
    SignatureOptions options;
    // Must run before args[2] is read: this call is what refuses a command line without the
    // archive directory.
    parsePositionalsAndOptions(args, 1, kSignatureOptions, "signature requires an archive directory", options);
    const std::filesystem::path archiveDir = folderArgument(args[2]);
    const std::vector<std::string>& trusted = options.trusted;
    const bool require = options.require;

    archive::requireArchiveFolder(archiveDir);
    // sign rewrites the manifest and its signature one after the other: while it holds the archive,
    // the pair may not match yet, which is its work in progress and no verdict.
    const archive::ArchiveReadLock reading(archiveDir);
    // The lock lives until the function returns, so the signature and the manifest read next
    // belong to the same state of the archive.
    archive::SignatureCheck check = archive::checkManifestSignature(archiveDir, trusted);
    const archive::ArchiveManifest manifest = archive::readManifest(archiveDir);
    // The result of this call is not used: a declaration that contradicts the check surfaces as an
    // exception, and then no verdict is printed.
    archive::checkSignatureDeclaration(manifest.signature.scheme, manifest.signature.file,
                                       manifest.signature.signer_fingerprint, check);
    // Invalid is defined by exclusion, so a status added later counts as a failure until it is
    // listed here. A valid signature from an untrusted signer is not invalid: it returns 0, even
    // with --require, which asks only that a signature be present.
    const bool invalid = check.status != archive::kSignatureUnsigned &&
                         check.status != archive::kSignatureValidUntrusted &&
                         check.status != archive::kSignatureTrusted;

    const std::string verdict(archive::signatureStatusName(check.status));
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "signature");
        core::appendStringField(event, "archive", core::pathToUtf8(archiveDir));
        core::appendStringField(event, "verdict", verdict);
        core::appendStringField(event, "subject", check.signer);
        core::appendStringField(event, "signer_sha1", check.sha1Fingerprint);
        core::appendStringField(event, "signer_sha256", check.sha256Fingerprint);
        core::appendStringField(event, "detail", check.message);
        core::emitEvent(event);
    } else {
        const std::string line = "signature=" + verdict + " signer_sha256=" + check.sha256Fingerprint + "\n";
        core::writeStandardOutput(line);
    }

    // The exit code alone would not say why; the log line does.
    if (check.status == archive::kSignatureUnsigned && require) {
        core::logError("archive is unsigned but a signature is required");
        return 2;
    }
    if (invalid) {
        core::logError("manifest signature is invalid: " + check.message);
        return 2;
    }
    return 0;
}

std::vector<std::string_view> signatureOptionWords() { return optionWords(kSignatureOptions); }

}  // namespace ovl::commands
