// Declaring the detached signature inside an existing "manifest.toml" without rewriting it:
// the three [signature] pairs are set or added on the text itself, every other byte is kept,
// and a manifest whose TOML structure would make the declaration ambiguous is refused.
#pragma once

#include <string>
#include <string_view>

namespace ovl::archive {

inline constexpr std::string_view kSignatureScheme = "cms-detached-v1";
inline constexpr std::string_view kDetachedSignatureFileName = "manifest.toml.p7s";

// The manifest text with exactly one [signature] table holding scheme = "cms-detached-v1",
// file = "manifest.toml.p7s" and signer_fingerprint = the normalized fingerprint; values that
// are already there are replaced in place, missing keys are added at the end of the table, a
// missing table at the end of the text. Throws ToolError (the fingerprint's errors, or one
// naming what is ambiguous or malformed in the text); nothing is returned then.
std::string patchManifestSignatureTable(std::string_view manifestText, std::string_view fingerprintText);

}  // namespace ovl::archive
