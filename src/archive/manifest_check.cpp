/*
 * Turns a parsed manifest into one whose image digest and chunk list hold together, or refuses it
 * with a ToolError. validateManifestChunks applies the chunk rules and builds a fresh, normalised
 * list; checkedChunks puts the digest check in front of it and names the archive in the error.
 * checkArchiveManifest drops the list and keeps only the verdict, while readCheckedManifest stores
 * it in the manifest it has just read.
 */
#include "archive/manifest_check.h"

#include <limits>
#include <set>
#include <string>

#include "archive/archive_path_rules.h"
#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "core/paths.h"

namespace ovl::archive {

// Records are rebuilt field by field, so a field added to ChunkRecord must be copied here too, or
// it comes back at its default.
std::vector<ChunkRecord> validateManifestChunks(const ArchiveManifest& manifest) {
    if (manifest.chunks.empty()) throw ToolError("archive manifest has no image chunks");
    std::vector<ChunkRecord> result;
    result.reserve(manifest.chunks.size());
    std::set<std::u16string> keys;
    std::uint64_t total = 0;
    std::size_t n = 0;
    for (const ChunkRecord& chunk : manifest.chunks) {
        const std::string prefix = "chunk " + std::to_string(++n) + " ";
        ChunkRecord normal;
        normal.filename = validateRelativePath(chunk.filename, prefix + "filename");
        normal.sha256 = normalizeSha256Hex(chunk.sha256, prefix + "SHA-256");
        if (chunk.compressed_size == 0) throw ToolError(prefix + "has zero compressed size");
        if (chunk.raw_covered == 0) throw ToolError(prefix + "covers zero raw bytes");
        // Two spellings that give the same memberPathKey count as one chunk, even when the
        // normalised names differ.
        if (!keys.insert(memberPathKey(normal.filename)).second) {
            throw ToolError("archive manifest has duplicate chunk path: " + normal.filename);
        }
        // Tested before the addition, because the unsigned sum would wrap: with total at 2^64 -
        // 10, a chunk of 10 raw bytes is refused and one of 9 passes.
        if (total > std::numeric_limits<std::uint64_t>::max() - chunk.raw_covered) {
            throw ToolError("archive chunk raw byte total overflows uint64");
        }
        total += chunk.raw_covered;
        normal.compressed_size = chunk.compressed_size;
        normal.raw_covered = chunk.raw_covered;
        result.push_back(std::move(normal));
    }
    // The match is exact: chunks covering 600 and 424 raw bytes need a raw_image_size of 1024.
    if (total != manifest.integrity.raw_image_size || manifest.integrity.raw_image_size == 0) {
        throw ToolError("archive chunk raw byte total does not match raw_image_size");
    }
    return result;
}

namespace {

std::vector<ChunkRecord> checkedChunks(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    try {
        // Called only for the exception on a malformed digest; the normalised form is dropped and
        // the manifest keeps the digest as written.
        normalizeSha256Hex(manifest.integrity.raw_image_sha256, "archive raw image SHA-256");
        return validateManifestChunks(manifest);
    } catch (const ToolError& e) {
        throw ToolError("invalid manifest.toml in " + core::pathToUtf8(archiveDir) + ": " + e.what());
    }
}

}  // namespace

void checkArchiveManifest(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    checkedChunks(archiveDir, manifest);
}

ArchiveManifest readCheckedManifest(const std::filesystem::path& archiveDir) {
    ArchiveManifest manifest = readManifest(archiveDir);
    // Every command then finds, lists and compares a chunk by the one name the rules give it:
    // a manifest written on a system that separates folders with '\' names the same files.
    manifest.chunks = checkedChunks(archiveDir, manifest);
    return manifest;
}

}  // namespace ovl::archive
