#include "archive/manifest_writer.h"

#include <cstdint>
#include <cstdio>

#include "core/atomic_file.h"
#include "core/text.h"

namespace ovl {
namespace {

class ManifestText {
public:
    void line(std::string_view text) {
        out_.append(text);
        out_.push_back('\n');
    }
    void empty() { out_.push_back('\n'); }
    void string(std::string_view key, std::string_view value) { pair(key, quoteManifestString(value)); }
    void unsignedNumber(std::string_view key, std::uint64_t value) { pair(key, std::to_string(value)); }
    void signedNumber(std::string_view key, std::int32_t value) { pair(key, std::to_string(value)); }
    void boolean(std::string_view key, bool value) { pair(key, value ? "true" : "false"); }
    std::string take() { return std::move(out_); }

private:
    void pair(std::string_view key, std::string_view value) {
        out_.append(key);
        out_.append(" = ");
        out_.append(value);
        out_.push_back('\n');
    }
    std::string out_;
};

void writeConsistency(ManifestText& t, const ManifestCaptureConsistency& c) {
    if (c.requested.empty() && c.result.empty()) return;
    t.line("[capture_consistency]");
    t.string("requested", c.requested);
    t.string("result", c.result);
    t.empty();
    for (const auto& v : c.volumes) {
        t.line("[[capture_consistency.volumes]]");
        t.string("volume", v.volume);
        t.string("mount_paths", v.mount_paths);
        t.string("result", v.result);
        if (!v.detail.empty()) t.string("detail", v.detail);
        t.empty();
    }
    for (const auto& s : c.snapshots) {
        t.line("[[capture_consistency.snapshots]]");
        t.string("volume", s.volume);
        t.string("mount_paths", s.mount_paths);
        t.unsignedNumber("offset", s.offset);
        t.unsignedNumber("length", s.length);
        t.string("source", s.source);
        if (!s.taken_utc.empty()) t.string("taken_utc", s.taken_utc);
        t.unsignedNumber("from_raw_offset", s.from_raw_offset);
        t.boolean("bitlocker", s.bitlocker);
        if (!s.detail.empty()) t.string("detail", s.detail);
        t.empty();
    }
}

void writeRescue(ManifestText& t, const ManifestRescue& r) {
    if (r.mode.empty()) return;
    t.line("[rescue]");
    t.string("mode", r.mode);
    if (!r.read_order.empty()) {
        t.string("read_order", r.read_order);
        t.unsignedNumber("priority_cached_bytes", r.priority_cached_bytes);
        t.unsignedNumber("priority_failed_bytes", r.priority_failed_bytes);
    }
    t.unsignedNumber("passes", r.passes);
    t.unsignedNumber("recovered_bytes", r.recovered_bytes);
    t.unsignedNumber("final_bad_bytes", r.final_bad_bytes);
    t.unsignedNumber("timeouts", r.timeouts);
    t.empty();
}

void writeSources(ManifestText& t, const ArchiveManifest& m) {
    const auto& d = m.source_drive;
    t.line("[source_drive]");
    t.signedNumber("physical_drive_number", d.physical_drive_number);
    t.string("model", d.model);
    t.string("serial", d.serial);
    t.string("bus_type", d.bus_type);
    t.unsignedNumber("size_bytes", d.size_bytes);
    t.unsignedNumber("sector_size", d.sector_size);
    if (d.source_kind != "physical-drive") t.string("source_kind", d.source_kind);
    t.empty();

    if (d.source_kind != "image-file") return;
    const auto& i = m.source_image;
    t.line("[source_image]");
    t.string("path", i.path);
    if (!i.container_format.empty()) t.string("container_format", i.container_format);
    if (!i.map_file.empty()) t.string("map_file", i.map_file);
    t.string("note", "This archive was made from an image file, not from the drive.");
    t.empty();
}

void writeFormatAndIntegrity(ManifestText& t, const ArchiveManifest& m) {
    const auto& f = m.format;
    t.line("[format]");
    t.string("schema", f.schema);
    t.string("compression", f.compression);
    t.signedNumber("compression_level", f.compression_level);
    t.signedNumber("compression_workers", f.compression_workers);
    t.boolean("compression_long_distance", f.compression_long_distance);
    t.unsignedNumber("frame_span_bytes", f.frame_span_bytes);
    t.unsignedNumber("chunk_size", f.chunk_size);
    t.string("image_base_name", f.image_base_name);
    t.empty();

    t.line("[integrity]");
    t.unsignedNumber("raw_image_size", m.integrity.raw_image_size);
    t.string("raw_image_sha256", m.integrity.raw_image_sha256);
    t.empty();

    t.line("[par2]");
    if (m.par2.generated.has_value()) t.boolean("generated", *m.par2.generated);
    t.signedNumber("redundancy_percent", m.par2.redundancy_percent);
    t.empty();
}

void writeRecordLists(ManifestText& t, const ArchiveManifest& m) {
    if (!m.read_errors.empty()) {
        std::uint64_t total = 0;
        for (const auto& r : m.read_errors) total += r.length;
        t.line("[read_errors]");
        t.unsignedNumber("count", m.read_errors.size());
        t.unsignedNumber("total_bytes_zeroed", total);
        t.empty();
        for (const auto& r : m.read_errors) {
            t.line("[[read_errors.regions]]");
            t.unsignedNumber("offset", r.offset);
            t.unsignedNumber("length", r.length);
            t.empty();
        }
    }
    for (const auto& a : m.affected_files) {
        t.line("[[affected_files]]");
        t.string("volume", a.volume);
        t.string("path", a.path);
        t.unsignedNumber("file_size", a.file_size);
        t.unsignedNumber("bad_bytes", a.bad_bytes);
        t.empty();
    }
    for (const auto& c : m.chunks) {
        t.line("[[chunks]]");
        t.string("filename", c.filename);
        t.unsignedNumber("compressed_size", c.compressed_size);
        t.unsignedNumber("raw_covered", c.raw_covered);
        t.string("sha256", c.sha256);
        t.empty();
    }
}

void writeClosingTables(ManifestText& t, const ArchiveManifest& m) {
    const auto& p = m.provenance;
    const std::pair<const char*, const std::string*> provenance[] = {
        {"owner", &p.owner},
        {"computer", &p.computer},
        {"in_use_from", &p.in_use_from},
        {"in_use_to", &p.in_use_to},
        {"why_archived", &p.why_archived},
        {"contents_summary", &p.contents_summary},
    };
    bool anyProvenance = false;
    for (const auto& [key, value] : provenance) anyProvenance = anyProvenance || !value->empty();
    if (anyProvenance) {
        t.line("[provenance]");
        for (const auto& [key, value] : provenance) {
            if (!value->empty()) t.string(key, *value);
        }
        t.empty();
    }
    if (!m.notes.text.empty()) {
        t.line("[notes]");
        t.string("text", m.notes.text);
    }
    if (!m.signature.scheme.empty()) {
        t.empty();
        t.line("[signature]");
        t.string("scheme", m.signature.scheme);
        t.string("file", m.signature.file);
        t.string("signer_fingerprint", m.signature.signer_fingerprint);
    }
}

}  // namespace

std::string escapeManifestString(std::string_view text) {
    std::string valid;
    if (!isValidUtf8(text)) {
        valid = sanitizeUtf8(text);
        text = valid;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\\': out.append("\\\\"); break;
            case '"': out.append("\\\""); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(byte));
                    out.append(escape);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::string quoteManifestString(std::string_view text) {
    return "\"" + escapeManifestString(text) + "\"";
}

std::string renderManifest(const ArchiveManifest& m) {
    ManifestText t;
    t.line("# Ostrandvale archive manifest");
    t.line("# This file is PLAIN TEXT TOML. Readable without any tool.");
    t.line("# See RECOVERY.md in this directory for manual recovery steps.");
    t.empty();

    t.line("[tool]");
    t.string("name", m.tool.name);
    t.string("version", m.tool.version);
    t.empty();

    t.line("[capture]");
    t.string("date_utc", m.capture.date_utc);
    t.string("machine", m.capture.machine);
    if (!m.capture.archive_id.empty()) t.string("archive_id", m.capture.archive_id);
    if (!m.capture.label.empty()) t.string("label", m.capture.label);
    t.empty();

    if (!m.host.os.empty()) {
        t.line("[host]");
        t.string("name", m.capture.machine);
        t.string("os", m.host.os);
        t.empty();
    }

    writeConsistency(t, m.capture_consistency);
    writeRescue(t, m.rescue);

    if (!m.source_health.file.empty()) {
        t.line("[source_health]");
        t.string("file", m.source_health.file);
        t.string("sha256", m.source_health.sha256);
        t.string("assessment", m.source_health.assessment);
        t.empty();
    }

    writeSources(t, m);
    writeFormatAndIntegrity(t, m);
    writeRecordLists(t, m);
    writeClosingTables(t, m);
    return t.take();
}

void writeManifest(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    // Replaced whole through a temporary beside it, so a crash never leaves half a manifest.
    writeStringAtomically(archiveDir / kManifestFileName, renderManifest(manifest), kManifestFileName);
}

}  // namespace ovl
