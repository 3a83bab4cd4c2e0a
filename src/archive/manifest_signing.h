// Signing an archive's manifest: "manifest.toml.p7s", a detached CMS signature over the exact
// bytes of "manifest.toml", made with a certificate and private key from the user's store.
#pragma once

#include <filesystem>
#include <string_view>

namespace ovl::archive {

// Writes "manifest.toml.p7s" (atomically, replacing any previous one) for the archive's current
// "manifest.toml", which it does not change. Throws ToolError: the read and certificate-search
// errors, "creating detached CMS signature (certificate may lack an accessible private key)
// failed ..." when the key cannot sign, "creating detached CMS signature failed ..." when the
// result cannot be encoded, or the atomic writer's errors.
void signManifest(const std::filesystem::path& archiveDir, std::string_view fingerprintText);

// The same over `manifest`, the bytes the caller wrote as "manifest.toml": what stands at the
// name by now is not read again.
void signManifestBytes(const std::filesystem::path& archiveDir, std::string_view fingerprintText,
                       std::string_view manifest);

}  // namespace ovl::archive
