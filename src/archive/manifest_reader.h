// Reads "manifest.toml" back into an ArchiveManifest. The reader understands the TOML subset the
// writers produce and is lenient: unknown tables and keys and malformed lines are skipped,
// numbers saturate, and a missing key keeps its default.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/archive_manifest.h"

namespace ovl::archive {

// The largest "manifest.toml" the reader accepts; the file is untrusted input.
inline constexpr std::size_t kManifestSizeLimit = std::size_t{64} << 20;

// Reads "manifest.toml" in the archive directory. Throws ToolError when the file cannot be
// opened, is over kManifestSizeLimit, or holds a bad boolean or an unsupported schema. A frame
// span --frame-span-mib never gives (archive/format_limits.h) is read, kept as written in
// format.frame_span_written, and fails only what it sizes (frameSpanProblem).
ArchiveManifest readManifest(const std::filesystem::path& archiveDir);

// The bytes readManifest parses, read as it reads them (its errors but the parser's), for a
// command that rewrites the manifest from the bytes it parsed: a read that fails part way throws
// "error reading " + path + " (" + the system's error + "): it is not rewritten from part of its
// bytes" rather than ending the text there.
std::string readManifestText(const std::filesystem::path& archiveDir);

// readManifest over the bytes readManifestText gave for the archive.
ArchiveManifest parseManifestFile(std::string_view text, const std::filesystem::path& archiveDir);

// The parser alone over a manifest's bytes, without keeping a frame span as written.
ArchiveManifest parseManifest(std::string_view text);

// Empty unless the manifest was read from the file with a frame span out of its rule; otherwise
// why nothing the span sizes (the frame list of image.index, the layout of a chunk's frames) is
// taken: "[format].frame_span_bytes in " + path + " is " + the number as written + " bytes; it
// must be " + frameSpanRule({}).
std::string frameSpanProblem(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

// Strips one pair of enclosing double quotes and resolves backslash escapes.
std::string unquoteManifestString(std::string_view value);

// Exactly "true" or "false"; anything else throws
// "invalid boolean for [" + table + "]." + key + " in manifest.toml".
bool parseManifestBoolean(std::string_view value, std::string_view table, std::string_view key);

}  // namespace ovl::archive
