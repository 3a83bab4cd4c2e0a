/*
 * Reduces a manifest to one text in a fixed field order and hashes it. Image and format fields
 * come first, then four fields per chunk in list order. Adding, renaming or reordering a field
 * changes the ID of an unchanged archive, so programs that compare IDs must build the text alike.
 */
#include "integrity/replica_identity.h"

#include <limits>
#include <set>

#include "archive/archive_path_rules.h"
#include "base/tool_error.h"
#include "core/digest.h"

namespace ovl::integrity {
namespace {

constexpr std::string_view kReplicaSchema = "ostr-drive-vale-replica-v1";

}  // namespace

// The byte length marks where a value ends, so a ':' or newline inside it cannot pass for the
// start of another field. A chunk_size of 4096 gives "chunk_size:4:4096" and a newline.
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

std::string replicaCompatibilityText(const archive::ArchiveManifest& manifest) {
    // The digest and the chunk list are checked before any text is built, so bad input throws
    // instead of yielding an ID.
    const std::string imageSha =
        archive::normalizeSha256Hex(manifest.integrity.raw_image_sha256, "archive raw image SHA-256");
    const std::vector<archive::ChunkRecord> chunks = archive::validateManifestChunks(manifest);
    std::string text;
    // Only a size hint; a longer text still grows as needed.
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

std::string replicaCompatibilityId(const archive::ArchiveManifest& manifest) {
    const std::string text = replicaCompatibilityText(manifest);
    return core::sha256Hex(text.data(), text.size());
}

}  // namespace ovl::integrity
