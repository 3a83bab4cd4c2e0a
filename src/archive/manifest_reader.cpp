/*
 * Loads manifest text from an archive folder under a size limit and parses it line by line into an
 * ArchiveManifest. readText fetches the bytes, parseManifestFile feeds the lines to a
 * ManifestParser, and finish() hands over the result. A header line picks the record that the
 * assignments after it fill, through a FieldSet bound to that record. Entries of repeated tables
 * wait in an optional until the next header or finish() moves them into their list. A bad boolean
 * or a schema other than kManifestSchema ends the parse with a ToolError.
 */
#include "archive/manifest_reader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "archive/bounded_file.h"
#include "archive/format_limits.h"
#include "archive/manifest_fields.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/toml_escape.h"
#include "core/toml_field_table.h"
#include "core/toml_line.h"
#include "core/toml_number.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

namespace f = manifest_fields;

// Overflow saturates; a minus sign negates modulo 2^64.
std::uint64_t toU64(std::string_view text) {
    // Overflow is looked at before the sign, so a negative number too long for the magnitude also
    // ends at the maximum. "-4096" becomes 2^64 - 4096, which a later range check sees as a huge
    // value.
    const core::toml::DecimalPrefix d = core::toml::scanDecimalPrefix(text);
    if (d.overflow) return std::numeric_limits<std::uint64_t>::max();
    return d.negative ? std::uint64_t{0} - d.magnitude : d.magnitude;
}

// Clamps to the 32-bit range: "3000000000" gives 2147483647 and "-3000000000" gives -2147483648.
std::int32_t toI32(std::string_view text) {
    const core::toml::DecimalPrefix d = core::toml::scanDecimalPrefix(text);
    constexpr std::uint64_t kMaxPositive = 2147483647u;
    constexpr std::uint64_t kMaxNegative = 2147483648u;
    if (d.negative) {
        // The limit itself is returned directly, because 2147483648 does not fit the int32 that
        // the next line negates.
        if (d.overflow || d.magnitude >= kMaxNegative) return std::numeric_limits<std::int32_t>::min();
        return -static_cast<std::int32_t>(d.magnitude);
    }
    if (d.overflow || d.magnitude >= kMaxPositive) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(d.magnitude);
}

// The manifest's lenient value forms; only a boolean that is neither word is refused.
class ManifestValues : public core::toml::ValueReader {
public:
    explicit ManifestValues(const std::string& table) : table_(table) {}
    std::string text(std::string_view value) const override { return unquoteManifestString(value); }
    bool boolean(std::string_view value, std::string_view key) const override {
        return parseManifestBoolean(value, table_, key);
    }
    std::uint64_t unsigned64(std::string_view value) const override { return toU64(value); }
    std::uint32_t unsigned32(std::string_view value, std::string_view, std::uint32_t) const override {
        // Takes the low 32 bits, so 4294967297 reads as 1; a number beyond 64 bits has saturated
        // first and reads as 4294967295.
        return static_cast<std::uint32_t>(toU64(value) & 0xFFFFFFFFu);
    }
    std::int32_t signed32(std::string_view value, std::string_view) const override { return toI32(value); }

private:
    // A reference to the parser's current table name, so a boolean error names the table in force
    // when the value is read.
    const std::string& table_;
};

using core::toml::fieldSet;

// One line of the file; the current table and the five pending record-list entries.
class ManifestParser {
public:
    // Ends the parse. The last entry has no header after it to close it, so that happens here, and
    // the schema is judged only now because [format] may stand anywhere in the file. The manifest
    // is moved out, so a parser can be finished only once.
    ArchiveManifest finish() {
        closeEntries();
        const std::string& schema = m_.format.schema;
        if (schema.empty()) throw ToolError("manifest [format].schema must not be empty");
        if (schema != kManifestSchema) {
            throw ToolError("unsupported manifest [format].schema: " + core::lineExcerpt(schema));
        }
        return std::move(m_);
    }

    // An assignment goes to the record fields_ is bound to. Before the first header and inside an
    // unknown table the set is empty, and the key falls away.
    void line(std::string_view raw) {
        const std::string text = core::trimLine(raw);
        const core::toml::LineParts parts = core::toml::splitLine(text);
        if (parts.kind == core::toml::LineParts::Kind::header) {
            header(text);
        } else if (parts.kind == core::toml::LineParts::Kind::assignment) {
            // Unknown keys and a key given twice (the later wins) are let be.
            const std::string key = core::trimLine(parts.key);
            const std::string value = core::trimLine(parts.value);
            fields_.assign(key, value, values_, false);
            // Keeps the characters of the number alone, without what follows them. A repeated key
            // overwrites this text as it does the value, so the two stay in step.
            if (table_ == "format" && key == "frame_span_bytes") {
                frameSpanWritten_ = value.substr(0, core::toml::scanDecimalPrefix(value).end);
            }
        }
    }

    // The sign and digits the frame span was read from, as the file gives them.
    const std::string& frameSpanWritten() const { return frameSpanWritten_; }

private:
    void closeEntries() {
        // While an entry is open, fields_ points at the record inside its optional. It is emptied
        // before the resets, so that no later assignment reaches a record that is gone. With no
        // entry open, the set of a plain table stays in use.
        if (chunk_ || region_ || affected_ || volume_ || snapshot_) fields_ = {};
        if (chunk_) m_.chunks.push_back(std::move(*chunk_));
        if (region_) m_.read_errors.push_back(*region_);
        if (affected_) m_.affected_files.push_back(std::move(*affected_));
        if (volume_) m_.capture_consistency.volumes.push_back(std::move(*volume_));
        if (snapshot_) m_.capture_consistency.snapshots.push_back(std::move(*snapshot_));
        chunk_.reset();
        region_.reset();
        affected_.reset();
        volume_.reset();
        snapshot_.reset();
    }

    // A header without its closing bracket leaves the table as it was.
    void header(const std::string& text) {
        // Comes first even for a header that is then passed over: after "[[chunks]]", a line
        // "[broken" ends the chunk, and the keys below it go nowhere until the next complete
        // header.
        closeEntries();
        if (text == "[[chunks]]") {
            fields_ = fieldSet(f::kChunk, chunk_.emplace());
        } else if (text == "[[read_errors.regions]]") {
            fields_ = fieldSet(f::kReadErrorRegion, region_.emplace());
        } else if (text == "[[affected_files]]") {
            fields_ = fieldSet(f::kAffectedFile, affected_.emplace());
        } else if (text == "[[capture_consistency.volumes]]") {
            fields_ = fieldSet(f::kVolume, volume_.emplace());
        } else if (text == "[[capture_consistency.snapshots]]") {
            fields_ = fieldSet(f::kSnapshot, snapshot_.emplace());
        } else {
            if (text.size() >= 2 && text.back() == ']') {
                // One bracket is cut from each end, so an unknown "[[extra]]" becomes the table
                // name "[extra]", which matches nothing in tableFields.
                table_ = text.substr(1, text.size() - 2);
                fields_ = tableFields(table_);
            }
            return;
        }
        // Reached only for the five record lists. Two brackets are cut from each end, so
        // "[[chunks]]" gives the name "chunks".
        table_ = text.substr(2, text.size() - 4);
    }

    // An unknown name gives an empty set, which makes line() drop that table's keys. A table that
    // appears twice is bound to the same record again, so its later keys add to or replace the
    // earlier ones.
    core::toml::FieldSet tableFields(std::string_view t) {
        if (t == "tool") return fieldSet(f::kTool, m_.tool);
        if (t == "capture") return fieldSet(f::kCapture, m_.capture);
        if (t == "host") return fieldSet(f::kHost, m_.host);
        if (t == "source_drive") return fieldSet(f::kSourceDrive, m_.source_drive);
        if (t == "source_image") return fieldSet(f::kSourceImage, m_.source_image);
        if (t == "format") return fieldSet(f::kFormat, m_.format);
        if (t == "integrity") return fieldSet(f::kIntegrity, m_.integrity);
        if (t == "par2") return fieldSet(f::kPar2, m_.par2);
        if (t == "capture_consistency") return fieldSet(f::kConsistency, m_.capture_consistency);
        if (t == "rescue") return fieldSet(f::kRescue, m_.rescue);
        if (t == "source_health") return fieldSet(f::kSourceHealth, m_.source_health);
        if (t == "signature") return fieldSet(f::kSignature, m_.signature);
        if (t == "notes") return fieldSet(f::kNotes, m_.notes);
        if (t == "provenance") return fieldSet(f::kProvenance, m_.provenance);
        return {};
    }

    ArchiveManifest m_;
    std::string table_;
    // Bound to this object's table_. A copied or moved parser would still refer to the table name
    // of the one it came from, so a ManifestParser has to stay where it was made.
    ManifestValues values_{table_};
    core::toml::FieldSet fields_;
    // At most one of these five optionals is filled at a time, since header() closes the open
    // entry before it starts another.
    std::optional<ChunkRecord> chunk_;
    std::optional<sources::BadRegion> region_;
    std::optional<AffectedFileRecord> affected_;
    std::optional<ManifestVolumeRecord> volume_;
    std::optional<ManifestSnapshotRecord> snapshot_;
    std::string frameSpanWritten_;
};

}  // namespace

std::string unquoteManifestString(std::string_view value) {
    // The size test keeps a single quote character from counting as both ends. Text without quotes
    // passes on unchanged and has its escapes resolved too.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    // A fault keeps the bytes as written, so every text reads as something.
    static constexpr core::toml::UnescapeRules kLenient{
        .lenient = true, .backspaceAndFormFeed = true, .maxCode = 0xFFFF};
    std::string out;
    out.reserve(value.size());
    std::size_t at = 0;
    core::toml::unescape(value, at, kLenient, out);
    return out;
}

bool parseManifestBoolean(std::string_view value, std::string_view table, std::string_view key) {
    if (value == "true") return true;
    if (value == "false") return false;
    throw ToolError("invalid boolean for [" + std::string(table) + "]." + std::string(key) + " in manifest.toml");
}

// An out-of-range frame span goes unrecorded here, so frameSpanProblem has nothing to report on
// the result.
ArchiveManifest parseManifest(std::string_view text) {
    ManifestParser parser;
    core::toml::forEachLine(text, [&](std::string_view line, std::size_t) { parser.line(line); });
    return parser.finish();
}

ArchiveManifest parseManifestFile(std::string_view text, const std::filesystem::path& /*archiveDir*/) {
    ManifestParser parser;
    core::toml::forEachLine(text, [&](std::string_view line, std::size_t) { parser.line(line); });
    const std::string written = parser.frameSpanWritten();
    ArchiveManifest manifest = parser.finish();
    // Kept as written, since a negative span reads wrapped; a span without a digit is one too.
    if (!frameSpanInRange(manifest.format.frame_span_bytes)) {
        // The parsed number stands in when no digits were kept, because frameSpanProblem takes an
        // empty text for no problem. For a span of "-4096" this holds "-4096" and not the wrapped
        // 18446744073709547520.
        manifest.format.frame_span_written =
            written.empty() ? std::to_string(manifest.format.frame_span_bytes) : written;
    }
    return manifest;
}

std::string frameSpanProblem(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    const std::string& written = manifest.format.frame_span_written;
    if (written.empty()) return {};
    return "[format].frame_span_bytes in " + core::pathToUtf8(archiveDir / kManifestFileName) + " is " +
           core::lineExcerpt(written) + " bytes; it must be " + frameSpanRule({});
}

namespace {

// The manifest's bytes. A read failure ends the text like the end of the file when `strict` is
// false, as a reader takes what it can; a command that rewrites the file fails instead, since it
// would otherwise write back a manifest cut short.
std::string readText(const std::filesystem::path& archiveDir, bool strict) {
    const auto path = archiveDir / kManifestFileName;
    const std::string openError = "failed to open manifest.toml for reading: " + core::pathToUtf8(path);
    // A folder opens like a file here but is no manifest.
    platform::FileStatus status;
    // A failed status call is not reported here; the read below then gives its own outcome. Only a
    // folder is stopped at this point, with the message of a file that cannot be opened.
    if (platform::fileStatusRefusingLinks(path, status) == 0 && status.kind == platform::FileStatus::Kind::folder) {
        throw ToolError(openError);
    }
    std::string text;
    int error = 0;
    switch (readOwnFileBounded(archiveDir, kManifestFileName, kManifestSizeLimit, text, error)) {
        case BoundedReadStatus::cannotOpen:
            throw ToolError(openError);
        case BoundedReadStatus::tooLarge:
            throw ToolError("manifest.toml is larger than the " + core::formatByteSize(kManifestSizeLimit) +
                            " limit: " + core::pathToUtf8(path));
        case BoundedReadStatus::readError:
            // When not strict, the bytes read so far are returned and parsed as a shorter
            // manifest. If whole chunk entries were lost that way, readCheckedManifest refuses the
            // manifest, as the raw total no longer matches.
            if (strict) {
                throw ToolError("error reading " + core::pathToUtf8(path) + " (" + platform::formatSystemError(error) +
                                "): it is not rewritten from part of its bytes");
            }
            break;
        case BoundedReadStatus::ok:
            break;
    }
    return text;
}

}  // namespace

std::string readManifestText(const std::filesystem::path& archiveDir) { return readText(archiveDir, true); }

// The result has passed the parser's checks only; its chunk list and image digest are still as the
// file gave them. A caller that relies on them needs readCheckedManifest.
ArchiveManifest readManifest(const std::filesystem::path& archiveDir) {
    return parseManifestFile(readText(archiveDir, false), archiveDir);
}

}  // namespace ovl::archive
