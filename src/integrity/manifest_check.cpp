/*
 * Runs two checks on an archive's manifest and rethrows a ToolError from either one with the
 * archive folder in its text. The reading function hands out a manifest only after it has passed
 * the same checks.
 */
#include "integrity/manifest_check.h"

#include <string>

#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "integrity/archive_path_rules.h"
#include "integrity/replica_identity.h"

namespace ovl {

void checkArchiveManifest(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    try {
        // Nothing is kept from this call, so the manifest holds its hash text just as it was read.
        normalizeSha256Hex(manifest.integrity.raw_image_sha256, "archive raw image SHA-256");
        validateManifestChunks(manifest);
    } catch (const ToolError& e) {
        throw ToolError("invalid manifest.toml in " + pathToUtf8(archiveDir) + ": " + e.what());
    }
}

ArchiveManifest readCheckedManifest(const std::filesystem::path& archiveDir) {
    ArchiveManifest manifest = readManifest(archiveDir);
    checkArchiveManifest(archiveDir, manifest);
    return manifest;
}

}  // namespace ovl
