// The signature command: reports an archive's signature verdict, optionally against
// fingerprints the user trusts, and fails when the signature is invalid or, on request, absent.
// Reads only.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "signature <archive-dir> [--trusted <fingerprint>]... [--require]"; returns 0, or 2 when the
// signature is invalid or "--require" meets an unsigned archive. Throws ToolError.
int cmdSignature(const Args& args);

// The option words signature accepts, read from the table its parser uses.
std::vector<std::string_view> signatureOptionWords();

}  // namespace ovl::commands
