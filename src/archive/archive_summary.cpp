/*
 * Renders an archive's manifest record as a page of plain text and hands that page to the atomic
 * file writer. One string is passed through a fixed run of section helpers, each appending its own
 * heading and lines, so the order of the calls is the order of the page. The helpers share nothing
 * but that string and the manifest, which they only read. Blank lines between sections are part of
 * this arrangement: the first three helpers end with one, while the later sections are preceded by
 * one.
 */
#include "archive/archive_summary.h"

#include <algorithm>

#include "archive/summary_phrases.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "sources/consistency_descriptions.h"

namespace ovl::archive {
namespace {

void line(std::string& out, std::string_view text) {
    out.append(text);
    out.push_back('\n');
}

// "  <label>: <value>" only when the value is set.
void optionalLine(std::string& out, std::string_view label, std::string_view value) {
    if (value.empty()) return;
    out.append("  ").append(label).append(": ").append(value);
    out.push_back('\n');
}

void whatThisIs(std::string& out, const ArchiveManifest& m) {
    line(out, "What this is");
    if (madeFromImageFile(m)) {
        line(out, "  This archive was made from an image file, not from the drive.");
        // Names of files, which a journal of an older build may carry as they stood: one line each,
        // shown as they are, never as a reader's terminal or editor would turn them.
        std::string image = "  The image: " + core::escapeControlAndBidiCharacters(m.source_image.path);
        if (!m.source_image.map_file.empty()) {
            image += " (its rescue map, " + core::escapeControlAndBidiCharacters(m.source_image.map_file) +
                     ", supplied the unreadable regions below)";
        }
        line(out, image);
    }
    std::string made = "  A complete, sector-by-sector copy of a drive, made " + m.capture.date_utc + " on " +
                       valueOrNotRecorded(m.capture.machine);
    if (!m.host.os.empty()) made += " (" + m.host.os + ")";
    line(out, made);
    // Finishes the sentence begun on the line before, so nothing may be inserted between the two.
    line(out, "  with " + m.tool.name + " " + m.tool.version + ".");
    optionalLine(out, "Label", m.capture.label);
    optionalLine(out, "Capture id", m.capture.archive_id);
    line(out, "");
}

void whoseDrive(std::string& out, const ArchiveManifest& m) {
    // Leaves before the heading is written, so an archive without provenance shows neither a bare
    // heading nor a second blank line.
    if (!hasProvenance(m)) return;
    const ManifestProvenance& p = m.provenance;
    line(out, "Whose drive, and why it was kept");
    optionalLine(out, "Owner", p.owner);
    optionalLine(out, "Computer", p.computer);
    optionalLine(out, "In use", inUsePeriodText(m));
    optionalLine(out, "Why kept", p.why_archived);
    optionalLine(out, "Contents", p.contents_summary);
    line(out, "");
}

void theDrive(std::string& out, const ArchiveManifest& m) {
    const ManifestSourceDrive& d = m.source_drive;
    line(out, "The drive");
    line(out, "  Model: " + valueOrNotRecorded(d.model));
    line(out, "  Serial: " + valueOrNotRecorded(d.serial));
    line(out, "  Bus: " + valueOrNotRecorded(d.bus_type));
    // The exact byte count stands beside the formatted size so that the figure can be compared
    // digit for digit.
    line(out, "  Size: " + core::formatByteSize(d.size_bytes) + " (" + std::to_string(d.size_bytes) + " bytes, " +
                  std::to_string(d.sector_size) + "-byte sectors)");
    line(out, "");
}

void whatWasCaptured(std::string& out, const ArchiveManifest& m) {
    line(out, "What was captured");
    // Taken from the integrity record, not from the drive's size shown above; the two are printed
    // independently and never compared here.
    const std::uint64_t raw = m.integrity.raw_image_size;
    line(out, "  Raw image: " + core::formatByteSize(raw) + " (" + std::to_string(raw) + " bytes) in " +
                  pieceCountText(m.chunks.size()) + ", compressed with " + m.format.compression + " level " +
                  std::to_string(m.format.compression_level) + ".");
    line(out, "  Unreadable regions: " + describeUnreadableRegions(m));
    if (rescueShown(m)) {
        const ManifestRescue& r = m.rescue;
        // Only a count of exactly 1 takes the singular: 0 gives "0 passes", 1 gives "1 pass".
        line(out, "  Rescue reads: " + r.mode + " mode, " + std::to_string(r.passes) +
                      (r.passes == 1 ? " pass" : " passes") + ", " + core::formatByteSize(r.recovered_bytes) +
                      " recovered on retry, " + core::formatByteSize(r.final_bad_bytes) + " never read.");
    }
    optionalLine(out, "Source consistency", m.capture_consistency.result);
    // The snapshot records are reduced to three yes/no answers, so each note appears at most once
    // however many volumes there are. A shadow-copy record with bitlocker set and a raw one with
    // it set give all three notes; a lone raw record without it gives none.
    const auto& snapshots = m.capture_consistency.snapshots;
    if (!snapshots.empty()) {
        // Only a volume read through a shadow copy is consistent as of its snapshot.
        const bool copied = std::any_of(snapshots.begin(), snapshots.end(),
                                        [](const ManifestSnapshotRecord& s) { return s.source == "shadow-copy"; });
        if (copied) line(out, "  " + sources::snapshotModeCaveat());
        const bool readRaw = std::any_of(snapshots.begin(), snapshots.end(), [](const ManifestSnapshotRecord& s) {
            return s.bitlocker && s.source == "raw";
        });
        // Any source other than "raw" counts here, an empty one included, not just "shadow-copy".
        const bool unlocked = std::any_of(snapshots.begin(), snapshots.end(), [](const ManifestSnapshotRecord& s) {
            return s.bitlocker && s.source != "raw";
        });
        if (readRaw) line(out, "  " + sources::bitlockerNote(false));
        if (unlocked) line(out, "  " + sources::bitlockerNote(true));
    }
    if (!m.source_health.assessment.empty()) {
        line(out, "  Drive health at capture: " + m.source_health.assessment + " (see drive-health.toml)");
    }
}

// Opens with its own blank line because the section before it ends in optional lines and adds
// none.
void hashes(std::string& out, const ArchiveManifest& m) {
    line(out, "");
    line(out, "Hashes");
    line(out, "  Raw image SHA-256: " + valueOrNotRecorded(m.integrity.raw_image_sha256));
    line(out, "  Every file in this folder is listed with its SHA-256 in MANIFEST.sha256.");
    line(out, "  PAR2 recovery data: " + par2StatusText(m));
    // The scheme alone decides between yes and no; the line repeats what the manifest records and
    // checks no signature.
    if (m.signature.scheme.empty()) {
        line(out, "  Manifest signed: no");
    } else {
        line(out,
             "  Manifest signed: yes, fingerprint " + m.signature.signer_fingerprint + " (" + m.signature.file + ")");
    }
}

}  // namespace

std::string renderTextSummary(const ArchiveManifest& m) {
    std::string out;
    line(out, "OSTRANDVALE ARCHIVE SUMMARY");
    // 27 is the length of the title above, so the rule must change with it.
    line(out, std::string(27, '='));
    line(out, "");
    whatThisIs(out, m);
    whoseDrive(out, m);
    theDrive(out, m);
    whatWasCaptured(out, m);
    hashes(out, m);
    line(out, "");
    line(out, "How to read it");
    line(out, "  RECOVERY.md in this folder explains, step by step, how to check and");
    line(out, "  reassemble this archive with ordinary tools (zstd, sha256sum, par2),");
    line(out, "  with or without Ostrandvale. The format specifications are in specs/.");
    // The separating blank line belongs to the notes, so a summary without them ends on the
    // reading instructions. Only the first line of the notes is indented; line breaks inside them
    // are kept.
    if (!m.notes.text.empty()) {
        line(out, "");
        line(out, "Notes");
        line(out, "  " + m.notes.text);
    }
    return out;
}

void writeSummaryFile(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest) {
    // The whole text is rendered before the writer is called, so an exception while rendering
    // leaves the file untouched.
    core::writeStringAtomically(archiveDir / kSummaryFileName, renderTextSummary(manifest), "archive summary");
}

}  // namespace ovl::archive
