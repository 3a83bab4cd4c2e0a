// The canonical form of a certificate fingerprint as users, manifests and trusted lists give it:
// 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace ovl::archive {

// Accepts surrounding white space, one "sha1:", "sha-1:", "sha256:" or "sha-256:" prefix in any
// case, and white space, ':' and '-' between the digits (as copied from a certificate dialog).
// Throws ToolError "certificate fingerprint contains a non-hexadecimal character" or
// "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits".
std::string normalizeFingerprint(std::string_view text);

}  // namespace ovl::archive
