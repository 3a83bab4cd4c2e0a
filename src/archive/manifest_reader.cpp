#include "archive/manifest_reader.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "base/tool_error.h"

namespace ovl {
namespace {

bool isConversionSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Base-10 digits after optional white space and one sign, up to the first other byte.
struct DecimalPrefix {
    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
};

DecimalPrefix scanDecimal(std::string_view text) {
    DecimalPrefix result;
    std::size_t i = 0;
    while (i < text.size() && isConversionSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            result.overflow = true;
        } else {
            result.magnitude = result.magnitude * 10 + digit;
        }
    }
    return result;
}

// Overflow saturates; a minus sign negates modulo 2^64.
std::uint64_t toU64(std::string_view text) {
    const DecimalPrefix d = scanDecimal(text);
    if (d.overflow) return std::numeric_limits<std::uint64_t>::max();
    return d.negative ? std::uint64_t{0} - d.magnitude : d.magnitude;
}

std::uint32_t toU32(std::string_view text) { return static_cast<std::uint32_t>(toU64(text) & 0xFFFFFFFFu); }

std::int32_t toI32(std::string_view text) {
    const DecimalPrefix d = scanDecimal(text);
    constexpr std::uint64_t kMaxPositive = 2147483647u;
    constexpr std::uint64_t kMaxNegative = 2147483648u;
    if (d.negative) {
        if (d.overflow || d.magnitude >= kMaxNegative) return std::numeric_limits<std::int32_t>::min();
        return -static_cast<std::int32_t>(d.magnitude);
    }
    if (d.overflow || d.magnitude >= kMaxPositive) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(d.magnitude);
}

void appendCodePoint(std::string& out, std::uint32_t code) {
    // A lone surrogate has no UTF-8 form; it reads as the replacement character.
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// One line of the file; the current table and the five pending record-list entries.
class ManifestParser {
public:
    ArchiveManifest finish() {
        closeEntries();
        const std::string& schema = m_.format.schema;
        if (schema.empty()) throw ToolError("manifest [format].schema must not be empty");
        if (schema != kManifestSchema) throw ToolError("unsupported manifest [format].schema: " + schema);
        return std::move(m_);
    }

    void line(std::string_view raw) {
        const std::string text = trimLine(raw);
        if (text.empty() || text.front() == '#') return;
        if (text.front() == '[') {
            header(text);
            return;
        }
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) return;
        const std::string key = trimLine(std::string_view(text).substr(0, eq));
        const std::string value = trimLine(std::string_view(text).substr(eq + 1));
        assign(key, value);
    }

private:
    void closeEntries() {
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

    void header(const std::string& text) {
        closeEntries();
        if (text == "[[chunks]]") {
            chunk_.emplace();
        } else if (text == "[[read_errors.regions]]") {
            region_.emplace();
        } else if (text == "[[affected_files]]") {
            affected_.emplace();
        } else if (text == "[[capture_consistency.volumes]]") {
            volume_.emplace();
        } else if (text == "[[capture_consistency.snapshots]]") {
            snapshot_.emplace();
        } else {
            if (text.size() >= 2 && text.back() == ']') table_ = text.substr(1, text.size() - 2);
            return;
        }
        table_ = text.substr(2, text.size() - 4);
    }

    bool boolean(const std::string& key, const std::string& value) const {
        return parseManifestBoolean(value, table_, key);
    }

    void assign(const std::string& k, const std::string& v) {
        const std::string& t = table_;
        auto str = [&](std::string& field) { field = unquoteManifestString(v); };
        auto u64 = [&](std::uint64_t& field) { field = toU64(v); };
        auto i32 = [&](std::int32_t& field) { field = toI32(v); };

        if (t == "tool") {
            if (k == "name") str(m_.tool.name);
            else if (k == "version") str(m_.tool.version);
        } else if (t == "capture") {
            auto& c = m_.capture;
            if (k == "date_utc") str(c.date_utc);
            else if (k == "machine") str(c.machine);
            else if (k == "label") str(c.label);
            else if (k == "archive_id") str(c.archive_id);
        } else if (t == "host") {
            if (k == "os") str(m_.host.os);
        } else if (t == "source_drive") {
            auto& d = m_.source_drive;
            if (k == "physical_drive_number") i32(d.physical_drive_number);
            else if (k == "model") str(d.model);
            else if (k == "serial") str(d.serial);
            else if (k == "bus_type") str(d.bus_type);
            else if (k == "source_kind") str(d.source_kind);
            else if (k == "size_bytes") u64(d.size_bytes);
            else if (k == "sector_size") d.sector_size = toU32(v);
        } else if (t == "source_image") {
            auto& i = m_.source_image;
            if (k == "path") str(i.path);
            else if (k == "container_format") str(i.container_format);
            else if (k == "map_file") str(i.map_file);
        } else if (t == "format") {
            auto& f = m_.format;
            if (k == "schema") str(f.schema);
            else if (k == "compression") str(f.compression);
            else if (k == "image_base_name") str(f.image_base_name);
            else if (k == "compression_level") i32(f.compression_level);
            else if (k == "compression_workers") i32(f.compression_workers);
            else if (k == "compression_long_distance") f.compression_long_distance = boolean(k, v);
            else if (k == "frame_span_bytes") u64(f.frame_span_bytes);
            else if (k == "chunk_size") u64(f.chunk_size);
        } else if (t == "integrity") {
            if (k == "raw_image_size") u64(m_.integrity.raw_image_size);
            else if (k == "raw_image_sha256") str(m_.integrity.raw_image_sha256);
        } else if (t == "par2") {
            if (k == "generated") m_.par2.generated = boolean(k, v);
            else if (k == "redundancy_percent") i32(m_.par2.redundancy_percent);
        } else if (t == "capture_consistency") {
            if (k == "requested") str(m_.capture_consistency.requested);
            else if (k == "result") str(m_.capture_consistency.result);
        } else if (t == "rescue") {
            auto& r = m_.rescue;
            if (k == "mode") str(r.mode);
            else if (k == "read_order") str(r.read_order);
            else if (k == "priority_cached_bytes") u64(r.priority_cached_bytes);
            else if (k == "priority_failed_bytes") u64(r.priority_failed_bytes);
            else if (k == "passes") u64(r.passes);
            else if (k == "recovered_bytes") u64(r.recovered_bytes);
            else if (k == "final_bad_bytes") u64(r.final_bad_bytes);
            else if (k == "timeouts") u64(r.timeouts);
        } else if (t == "source_health") {
            auto& h = m_.source_health;
            if (k == "file") str(h.file);
            else if (k == "sha256") str(h.sha256);
            else if (k == "assessment") str(h.assessment);
        } else if (t == "signature") {
            auto& s = m_.signature;
            if (k == "scheme") str(s.scheme);
            else if (k == "file") str(s.file);
            else if (k == "signer_fingerprint") str(s.signer_fingerprint);
        } else if (t == "notes") {
            if (k == "text") str(m_.notes.text);
        } else if (t == "provenance") {
            auto& p = m_.provenance;
            if (k == "owner") str(p.owner);
            else if (k == "computer") str(p.computer);
            else if (k == "in_use_from") str(p.in_use_from);
            else if (k == "in_use_to") str(p.in_use_to);
            else if (k == "why_archived") str(p.why_archived);
            else if (k == "contents_summary") str(p.contents_summary);
        } else if (t == "chunks" && chunk_) {
            if (k == "filename") str(chunk_->filename);
            else if (k == "sha256") str(chunk_->sha256);
            else if (k == "compressed_size") u64(chunk_->compressed_size);
            else if (k == "raw_covered") u64(chunk_->raw_covered);
        } else if (t == "read_errors.regions" && region_) {
            if (k == "offset") u64(region_->offset);
            else if (k == "length") u64(region_->length);
        } else if (t == "affected_files" && affected_) {
            if (k == "volume") str(affected_->volume);
            else if (k == "path") str(affected_->path);
            else if (k == "file_size") u64(affected_->file_size);
            else if (k == "bad_bytes") u64(affected_->bad_bytes);
        } else if (t == "capture_consistency.volumes" && volume_) {
            if (k == "volume") str(volume_->volume);
            else if (k == "mount_paths") str(volume_->mount_paths);
            else if (k == "result") str(volume_->result);
            else if (k == "detail") str(volume_->detail);
        } else if (t == "capture_consistency.snapshots" && snapshot_) {
            auto& s = *snapshot_;
            if (k == "volume") str(s.volume);
            else if (k == "mount_paths") str(s.mount_paths);
            else if (k == "source") str(s.source);
            else if (k == "taken_utc") str(s.taken_utc);
            else if (k == "detail") str(s.detail);
            else if (k == "offset") u64(s.offset);
            else if (k == "length") u64(s.length);
            else if (k == "from_raw_offset") u64(s.from_raw_offset);
            else if (k == "bitlocker") s.bitlocker = boolean(k, v);
        }
    }

    ArchiveManifest m_;
    std::string table_;
    std::optional<ChunkRecord> chunk_;
    std::optional<BadRegion> region_;
    std::optional<AffectedFileRecord> affected_;
    std::optional<ManifestVolumeRecord> volume_;
    std::optional<ManifestSnapshotRecord> snapshot_;
};

}  // namespace

std::string unquoteManifestString(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out.push_back(c);
            continue;
        }
        const char e = value[++i];
        switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                std::uint32_t code = 0;
                bool complete = i + 4 < value.size();
                for (std::size_t j = 1; complete && j <= 4; ++j) {
                    const int digit = hexDigitValue(value[i + j]);
                    if (digit < 0) complete = false;
                    code = code * 16 + static_cast<std::uint32_t>(digit);
                }
                if (complete) {
                    appendCodePoint(out, code);
                    i += 4;
                } else {
                    out.push_back('u');
                }
                break;
            }
            default: out.push_back(e);  // quote, backslash, and any other byte alone
        }
    }
    return out;
}

bool parseManifestBoolean(std::string_view value, std::string_view table, std::string_view key) {
    if (value == "true") return true;
    if (value == "false") return false;
    throw ToolError("invalid boolean for [" + std::string(table) + "]." + std::string(key) + " in manifest.toml");
}

ArchiveManifest parseManifest(std::string_view text) {
    ManifestParser parser;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        parser.line(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parser.finish();
}

ArchiveManifest readManifest(const std::filesystem::path& archiveDir) {
    const auto path = archiveDir / kManifestFileName;
    const std::string openError = "failed to open manifest.toml for reading: " + pathToUtf8(path);
    // A folder opens like a file here but is no manifest.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) throw ToolError(openError);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError(openError);

    std::string text;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (text.size() + got > kManifestSizeLimit) {
            throw ToolError("manifest.toml is larger than the " + formatByteSize(kManifestSizeLimit) +
                            " limit: " + pathToUtf8(path));
        }
        text.append(buffer, got);
    }
    // A read failure ends the text like the end of the file.
    return parseManifest(text);
}

}  // namespace ovl
