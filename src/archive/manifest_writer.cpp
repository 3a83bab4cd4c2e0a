/*
 * Turns the manifest record into TOML text, table by table, in one fixed order. A LineWriter
 * passes through the helpers and gathers the lines; the field lists in manifest_fields decide
 * which keys a table gets. Optional tables depend on one or two telling members, such as an empty
 * rescue mode, and are left out whole. renderManifest only builds the text, and writeManifest puts
 * it on disk in one replacement.
 */
#include "archive/manifest_writer.h"

#include <cstdint>

#include "archive/manifest_fields.h"
#include "archive/summary_phrases.h"
#include "core/atomic_file.h"
#include "core/toml_line_writer.h"

namespace ovl::archive {
namespace {

namespace f = manifest_fields;

using core::toml::writeEntries;
using core::toml::writeFields;
using core::toml::writeTable;

// A drive gets only [source_drive]. An image file gets [source_image] as well, whose note is a
// fixed sentence written here and not a value of the record.
void writeSources(core::toml::LineWriter& t, const ArchiveManifest& m) {
    writeTable(t, "[source_drive]", f::kSourceDrive, m.source_drive);
    if (m.source_drive.source_kind != "image-file") return;
    t.line("[source_image]");
    writeFields<ManifestSourceImage>(t, f::kSourceImage, m.source_image);
    t.string("note", "This archive was made from an image file, not from the drive.");
    t.empty();
}

// Both figures are computed from the regions themselves, so they agree with the entries written
// below: regions of 512 and 4096 bytes give count = 2 and total_bytes_zeroed = 4608. With no
// regions the table is left out, which RECOVERY.md explains as no unreadable bytes.
void writeReadErrors(core::toml::LineWriter& t, const ArchiveManifest& m) {
    if (m.read_errors.empty()) return;
    std::uint64_t total = 0;
    for (const auto& r : m.read_errors) total += r.length;
    // The two totals must come before the [[read_errors.regions]] entries; after such a header
    // TOML would read them as keys of the last region.
    t.line("[read_errors]");
    t.unsignedNumber("count", m.read_errors.size());
    t.unsignedNumber("total_bytes_zeroed", total);
    t.empty();
    writeEntries(t, "[[read_errors.regions]]", f::kReadErrorRegion, m.read_errors);
}

void writeClosingTables(core::toml::LineWriter& t, const ArchiveManifest& m) {
    if (hasProvenance(m)) writeTable(t, "[provenance]", f::kProvenance, m.provenance);
    // [notes] and [signature] are set apart by one empty line, and the file ends without one.
    if (!m.notes.text.empty()) {
        // Written with separate calls and no closing empty line, because [notes] may be the last
        // table of the text.
        t.line("[notes]");
        writeFields<ManifestNotes>(t, f::kNotes, m.notes);
    }
    // The scheme stands for the whole table: while it is empty, the other signature members are
    // not written either.
    if (!m.signature.scheme.empty()) {
        t.empty();
        t.line("[signature]");
        writeFields<ManifestSignature>(t, f::kSignature, m.signature);
    }
}

}  // namespace

// The order of the calls is the order of the tables in the text. Each list of entries follows the
// table it belongs to, so a reader meets [capture_consistency] before its volumes and snapshots.
std::string renderManifest(const ArchiveManifest& m) {
    core::toml::LineWriter t;
    t.line("# Ostrandvale archive manifest");
    t.line("# This file is PLAIN TEXT TOML. Readable without any tool.");
    t.line("# See RECOVERY.md in this directory for manual recovery steps.");
    t.empty();
    writeTable(t, "[tool]", f::kTool, m.tool);
    writeTable(t, "[capture]", f::kCapture, m.capture);
    // The operating system name decides whether [host] is written at all.
    if (!m.host.os.empty()) {
        t.line("[host]");
        // The host name is not a member of its own but repeats the capture's machine name, so the
        // two tables cannot disagree.
        t.string("name", m.capture.machine);
        writeFields<ManifestHost>(t, f::kHost, m.host);
        t.empty();
    }
    const ManifestCaptureConsistency& c = m.capture_consistency;
    // One of the two values is enough. When both are empty, volumes and snapshots are left out
    // too, even if the record holds some.
    if (!c.requested.empty() || !c.result.empty()) {
        writeTable(t, "[capture_consistency]", f::kConsistency, c);
        writeEntries(t, "[[capture_consistency.volumes]]", f::kVolume, c.volumes);
        writeEntries(t, "[[capture_consistency.snapshots]]", f::kSnapshot, c.snapshots);
    }
    if (!m.rescue.mode.empty()) writeTable(t, "[rescue]", f::kRescue, m.rescue);
    if (!m.source_health.file.empty()) writeTable(t, "[source_health]", f::kSourceHealth, m.source_health);
    writeSources(t, m);
    writeTable(t, "[format]", f::kFormat, m.format);
    writeTable(t, "[integrity]", f::kIntegrity, m.integrity);
    writeTable(t, "[par2]", f::kPar2, m.par2);
    writeReadErrors(t, m);
    writeEntries(t, "[[affected_files]]", f::kAffectedFile, m.affected_files);
    // The order must stay that of the record: a chunk's offset in the raw image is not written but
    // follows from adding up the raw_covered values of the entries before it.
    writeEntries(t, "[[chunks]]", f::kChunk, m.chunks);
    writeClosingTables(t, m);
    return t.take();
}

void writeManifest(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    // Replaced whole through a temporary beside it, so a crash never leaves half a manifest.
    core::writeStringAtomically(archiveDir / kManifestFileName, renderManifest(manifest), kManifestFileName);
}

}  // namespace ovl::archive
