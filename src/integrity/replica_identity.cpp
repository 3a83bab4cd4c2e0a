#include "integrity/replica_identity.h"

#include <limits>
#include <set>

#include "core/digest.h"
#include "base/tool_error.h"
#include "integrity/archive_path_rules.h"

namespace ovl {
namespace {

constexpr std::string_view kReplicaSchema = "ostr-drive-vale-replica-v1";

}  // namespace

void appendCanonicalField(std::string& text, std::string_view key, std::string_view value) {
    text.append(key);
    text.push_back(':');
    text.append(std::to_string(value.size()));
    text.push_back(':');
    text.append(value);
    text.push_back('\n');
}

void appendCanonicalField(std::string& text, std::string_view key, std::uint64_t value) {
    appendCanonicalField(text, key, std::to_string(value));
}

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
        if (!keys.insert(memberPathKey(normal.filename)).second) {
            throw ToolError("archive manifest has duplicate chunk path: " + normal.filename);
        }
        if (total > std::numeric_limits<std::uint64_t>::max() - chunk.raw_covered) {
            throw ToolError("archive chunk raw byte total overflows uint64");
        }
        total += chunk.raw_covered;
        normal.compressed_size = chunk.compressed_size;
        normal.raw_covered = chunk.raw_covered;
        result.push_back(std::move(normal));
    }
    if (total != manifest.integrity.raw_image_size || manifest.integrity.raw_image_size == 0) {
        throw ToolError("archive chunk raw byte total does not match raw_image_size");
    }
    return result;
}

std::string replicaCompatibilityText(const ArchiveManifest& manifest) {
    const std::string imageSha =
        normalizeSha256Hex(manifest.integrity.raw_image_sha256, "archive raw image SHA-256");
    const std::vector<ChunkRecord> chunks = validateManifestChunks(manifest);
    std::string text;
    text.reserve(chunks.size() * 160 + 512);
    appendCanonicalField(text, "schema", kReplicaSchema);
    appendCanonicalField(text, "raw_image_size", manifest.integrity.raw_image_size);
    appendCanonicalField(text, "raw_image_sha256", imageSha);
    appendCanonicalField(text, "compression", manifest.format.compression);
    appendCanonicalField(text, "chunk_size", manifest.format.chunk_size);
    appendCanonicalField(text, "image_base_name", manifest.format.image_base_name);
    appendCanonicalField(text, "chunk_count", static_cast<std::uint64_t>(chunks.size()));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string key = "chunk[" + std::to_string(i) + "].";
        appendCanonicalField(text, key + "filename", chunks[i].filename);
        appendCanonicalField(text, key + "compressed_size", chunks[i].compressed_size);
        appendCanonicalField(text, key + "raw_covered", chunks[i].raw_covered);
        appendCanonicalField(text, key + "sha256", chunks[i].sha256);
    }
    return text;
}

std::string replicaCompatibilityId(const ArchiveManifest& manifest) {
    const std::string text = replicaCompatibilityText(manifest);
    return sha256Hex(text.data(), text.size());
}

}  // namespace ovl
