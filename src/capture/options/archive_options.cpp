/*
 * Checks a capture's options and makes labels fit for use in names. The numeric checks run first
 * and throw at the first broken rule; the text check then walks the shared option table, so it
 * covers the provenance texts as well as the capture's own.
 */
#include "capture/options/archive_options.h"

#include <string>
#include <type_traits>
#include <variant>

#include "archive/format_limits.h"
#include "base/tool_error.h"
#include "capture/options/capture_option_table.h"
#include "capture/options/option_limits.h"
#include "core/text.h"

namespace ovl::capture {
namespace {

// The journal and the manifest keep a text option's value as the user gave it; bytes that are
// not UTF-8 could only be stored altered there, so the option is refused instead.
void requireUtf8TextOptions(const ArchiveOptions& options) {
    // Going by the table's value form means a text option added there is checked with no change
    // here.
    for (const capture_options::CaptureOption& option : capture_options::table()) {
        if (option.form != capture_options::ValueForm::text) continue;
        const std::string* value = nullptr;
        // The member's type is known only inside the visitor. The two string cases read from
        // different records, and any other member type leaves the pointer null, which skips the
        // check.
        std::visit(
            [&](auto member) {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, std::string ArchiveOptions::*>) {
                    value = &(options.*member);
                } else if constexpr (std::is_same_v<M, std::string archive::ManifestProvenance::*>) {
                    value = &(options.provenance.*member);
                }
            },
            option.member);
        if (value != nullptr && !core::isValidUtf8(*value)) {
            throw ToolError(std::string(option.word) + " is not valid UTF-8 text");
        }
    }
}

}  // namespace

void validateArchiveOptions(const ArchiveOptions& options) {
    // Zero means the program picks the level, so it passes although it lies below the minimum of
    // 1.
    if (options.zstd_level != 0 &&
        (options.zstd_level < kMinCompressionLevel || options.zstd_level > kMaxCompressionLevel)) {
        throw ToolError("--zstd-level must be between " + std::to_string(kMinCompressionLevel) + " and " +
                        std::to_string(kMaxCompressionLevel));
    }
    if (options.zstd_threads < 0) throw ToolError("--zstd-threads cannot be negative");
    if (options.zstd_threads > kMaxCompressionWorkers) {
        throw ToolError("--zstd-threads must be at most " + std::to_string(kMaxCompressionWorkers));
    }
    if (options.chunk_size == 0) throw ToolError("--chunk-size-gib must be greater than zero");
    // Compared unsigned, so a negative span (stored wrapped) fails here too.
    if (!archive::frameSpanFitsChunk(options.frame_span_bytes, options.chunk_size)) {
        throw ToolError("--frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk");
    }
    if (!par2RedundancyInRange(options.par2_redundancy_percent)) {
        throw ToolError("--par2-redundancy must be between " + std::to_string(kMinPar2RedundancyPercent) + " and " +
                        std::to_string(kMaxPar2RedundancyPercent));
    }
    requireUtf8TextOptions(options);
}

std::string sanitizeLabel(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Explicit ranges keep the result independent of the locale and drop each byte of a
        // multi-byte UTF-8 character. "Disk 1 (old)" becomes "Disk-1-old".
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-') {
            result.push_back(c);
        } else if (c == ' ') {
            result.push_back('-');
        }
    }
    if (result.empty()) return "unknown";
    return result;
}

}  // namespace ovl::capture
