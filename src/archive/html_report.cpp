/*
 * Builds the report page by appending markup to one string, taking its facts from the manifest
 * record. The four parts must run in the order renderHtmlSummary gives them: head leaves the body
 * element open, opening and tables fill it, and letter closes the document, so nothing may be
 * appended after it. Manifest text is escaped exactly once, inside appendHtmlRow for table rows
 * and at the point of use elsewhere.
 */
#include "archive/html_report.h"

#include "archive/summary_phrases.h"
#include "core/markup_escape.h"
#include "core/text.h"

namespace ovl::archive {
namespace {

// Appends the text as it stands, without escaping, so callers must escape manifest values before
// passing them in.
void line(std::string& out, std::string_view text) {
    out.append(text);
    out.push_back('\n');
}

void head(std::string& out, const ArchiveManifest& m) {
    line(out, "<!DOCTYPE html>");
    line(out, "<html lang=\"en\">");
    line(out, "<head>");
    line(out, "<meta charset=\"utf-8\">");
    std::string title = "<title>Archive summary";
    if (!m.capture.label.empty()) title += " - " + core::escapeMarkup(m.capture.label);
    line(out, title + "</title>");
    line(out, "<style>");
    line(out, "body{font:13px/1.5 Georgia,serif;color:#111;max-width:46em;margin:2em auto;padding:0 1em}");
    line(out, "h1{font-size:20px;margin:0 0 .2em}h2{font-size:15px;margin:1.6em 0 .4em;border-bottom:1px solid #999}");
    line(out, "table{border-collapse:collapse;width:100%}td{padding:.2em .6em .2em 0;vertical-align:top}");
    line(out, "td:first-child{white-space:nowrap;color:#555;width:11em}code{font:12px monospace;word-break:break-all}");
    // Starts the closing letter on a new sheet when the page is printed.
    line(out, ".letter{page-break-before:always;margin-top:3em}");
    line(out, "@media print{body{margin:0;max-width:none}h2{page-break-after:avoid}}");
    line(out, "</style>");
    line(out, "</head>");
    line(out, "<body>");
}

void opening(std::string& out, const ArchiveManifest& m) {
    line(out, "<h1>Archive summary</h1>");
    // An archive made from an image file says so before anything else, because the sentence after
    // this block speaks of a copy of a drive.
    if (madeFromImageFile(m)) {
        std::string image =
            "<p><strong>This archive was made from an image file, not from the drive.</strong> The image: <code>" +
            core::escapeMarkup(m.source_image.path) + "</code>";
        if (!m.source_image.map_file.empty()) {
            image += " (its rescue map, <code>" + core::escapeMarkup(m.source_image.map_file) +
                     "</code>, supplied the unreadable regions)";
        }
        line(out, image + ".</p>");
    }
    std::string made = "<p>A complete, sector-by-sector copy of a drive, made " +
                       core::escapeMarkup(m.capture.date_utc) + " on " +
                       core::escapeMarkup(valueOrNotRecorded(m.capture.machine));
    if (!m.host.os.empty()) made += " (" + core::escapeMarkup(m.host.os) + ")";
    made += " with " + core::escapeMarkup(m.tool.name) + " " + core::escapeMarkup(m.tool.version) + ".</p>";
    line(out, made);
}

void tables(std::string& out, const ArchiveManifest& m) {
    const ManifestProvenance& p = m.provenance;
    line(out, "<h2>What it is</h2>");
    line(out, "<table>");
    // These facts are optional and need no tests here, since appendHtmlRow drops a row whose value
    // is empty. With none of them set, the heading stands over a table without rows.
    appendHtmlRow(out, "Label", m.capture.label);
    appendHtmlRow(out, "Capture id", m.capture.archive_id);
    appendHtmlRow(out, "Owner", p.owner);
    appendHtmlRow(out, "Computer", p.computer);
    appendHtmlRow(out, "In use", inUsePeriodText(m));
    appendHtmlRow(out, "Why kept", p.why_archived);
    appendHtmlRow(out, "Contents", p.contents_summary);
    line(out, "</table>");

    const ManifestSourceDrive& d = m.source_drive;
    line(out, "<h2>The drive</h2>");
    line(out, "<table>");
    appendHtmlRow(out, "Model", valueOrNotRecorded(d.model));
    appendHtmlRow(out, "Serial", valueOrNotRecorded(d.serial));
    appendHtmlRow(out, "Bus", valueOrNotRecorded(d.bus_type));
    // The exact byte count stands beside the formatted size so that the figure can be compared
    // with a drive or an image to the byte.
    appendHtmlRow(out, "Size",
                  core::formatByteSize(d.size_bytes) + " (" + std::to_string(d.size_bytes) + " bytes, " +
                      std::to_string(d.sector_size) + "-byte sectors)");
    line(out, "</table>");

    const std::uint64_t raw = m.integrity.raw_image_size;
    line(out, "<h2>What was captured</h2>");
    line(out, "<table>");
    appendHtmlRow(out, "Raw image",
                  core::formatByteSize(raw) + " (" + std::to_string(raw) + " bytes) in " +
                      pieceCountText(m.chunks.size()) + ", " + m.format.compression + " level " +
                      std::to_string(m.format.compression_level));
    appendHtmlRow(out, "Unreadable regions", describeUnreadableRegions(m));
    if (rescueShown(m)) {
        const ManifestRescue& r = m.rescue;
        appendHtmlRow(out, "Rescue reads",
                      r.mode + " mode, " + std::to_string(r.passes) + " passes, " +
                          core::formatByteSize(r.recovered_bytes) + " recovered on retry, " +
                          core::formatByteSize(r.final_bad_bytes) + " never read");
    }
    appendHtmlRow(out, "Source consistency", m.capture_consistency.result);
    appendHtmlRow(out, "Drive health at capture", m.source_health.assessment);
    line(out, "</table>");

    line(out, "<h2>Hashes</h2>");
    line(out, "<table>");
    // Written by hand because appendHtmlRow would escape the code element around the digest and
    // show its tags as text.
    line(out, "<tr><td>Raw image SHA-256</td><td><code>" +
                  core::escapeMarkup(valueOrNotRecorded(m.integrity.raw_image_sha256)) + "</code></td></tr>");
    appendHtmlRow(out, "File hashes", "every file in the folder is listed with its SHA-256 in MANIFEST.sha256");
    appendHtmlRow(out, "PAR2 recovery data", par2StatusText(m));
    // An empty scheme is what marks an unsigned manifest. The row repeats what the manifest
    // records; no signature is verified here.
    appendHtmlRow(
        out, "Manifest signed",
        m.signature.scheme.empty() ? std::string("no") : "yes, fingerprint " + m.signature.signer_fingerprint);
    line(out, "</table>");

    if (!m.notes.text.empty()) {
        line(out, "<h2>Notes</h2>");
        // The notes go into a single paragraph, so a browser shows line breaks in them as spaces.
        line(out, "<p>" + core::escapeMarkup(m.notes.text) + "</p>");
    }
}

// "It was <owner>'s drive, and it came out of <computer>, in use <period>. It was kept because:
// <why>. On it: <contents>." with each piece only when its value is set.
std::string provenanceParagraph(const ArchiveManifest& m) {
    // Each piece picks its opening words by which earlier pieces are set. A computer alone gives
    // "It came out of X.", a period alone "It was in use P.", and an owner with a period "It was
    // A's drive, in use P.", so a new piece must also be added to the tests of those after it.
    const ManifestProvenance& p = m.provenance;
    const std::string period = inUsePeriodText(m);
    std::string text = "<p>";
    if (!p.owner.empty()) text += "It was " + core::escapeMarkup(p.owner) + "&rsquo;s drive";
    if (!p.computer.empty()) {
        text +=
            std::string(p.owner.empty() ? "It came" : ", and it came") + " out of " + core::escapeMarkup(p.computer);
    }
    if (!period.empty()) {
        text += std::string(p.owner.empty() && p.computer.empty() ? "It was in use " : ", in use ") +
                core::escapeMarkup(period);
    }
    // Owner, computer and period form one sentence, closed here. Without the test, a paragraph
    // holding only the reason would begin with a stray full stop.
    if (!p.owner.empty() || !p.computer.empty() || !period.empty()) text += ". ";
    if (!p.why_archived.empty()) text += "It was kept because: " + core::escapeMarkup(p.why_archived) + ". ";
    if (!p.contents_summary.empty()) text += "On it: " + core::escapeMarkup(p.contents_summary) + ".";
    return text + "</p>";
}

// Written for a reader who has neither the program nor any knowledge of it, so it points to the
// files in the folder. It also closes the body and html elements that head opened.
void letter(std::string& out, const ArchiveManifest& m) {
    line(out, "<div class=\"letter\">");
    line(out, "<h1>To whoever finds this</h1>");
    line(out, "<p>This folder holds a complete copy of a hard drive: every byte, in order, exactly as it was on " +
                  core::escapeMarkup(m.capture.date_utc) +
                  ". It was made so the drive itself could be retired without losing what was on it.</p>");
    // With no provenance set, provenanceParagraph would still return an empty paragraph element,
    // hence the test.
    if (hasProvenance(m)) line(out, provenanceParagraph(m));
    // The bracket groups are a shell pattern for four digits: with the base name "disk" it matches
    // "disk.part0000" and "disk.part0012".
    line(out,
         "<p>You do not need the program that made it. The image is stored in Zstandard-compressed pieces (<code>" +
             core::escapeMarkup(m.format.image_base_name) +
             ".part[0-9][0-9][0-9][0-9]</code>), each listed with a SHA-256 checksum in <code>MANIFEST.sha256</code>, "
             "with PAR2 repair "
             "data beside them. <code>RECOVERY.md</code> in this folder explains how to check and reassemble it with "
             "ordinary free tools, and <code>specs/</code> holds the format specifications, so this can be read long "
             "after the program is gone.</p>");
    if (!m.read_errors.empty()) {
        // The fixed text after the description starts a new sentence without adding a full stop,
        // so describeUnreadableRegions has to end its own.
        line(out, "<p>The drive could not be read everywhere: " + core::escapeMarkup(describeUnreadableRegions(m)) +
                      " Those places are zeros in the image, not missing from it.</p>");
    }
    line(out,
         "<p>If you have Ostrandvale, open this folder as an archive and choose Check. If you do not, "
         "<code>RECOVERY.md</code> is enough.</p>");
    line(out, "</div>");
    line(out, "</body>");
    line(out, "</html>");
}

// Spelled out as ASCII ranges so that the answer does not depend on the locale, and so that the
// bytes of a multi-byte UTF-8 character are refused.
bool isSafeNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

}  // namespace

// Expects plain text in both arguments: a value that was already escaped would be escaped twice
// and show its entities on the page.
void appendHtmlRow(std::string& page, std::string_view label, std::string_view value) {
    if (value.empty()) return;
    page += "<tr><td>" + core::escapeMarkup(label) + "</td><td>" + core::escapeMarkup(value) + "</td></tr>\n";
}

std::string renderHtmlSummary(const ArchiveManifest& m) {
    std::string out;
    head(out, m);
    opening(out, m);
    tables(out, m);
    letter(out, m);
    return out;
}

std::string defaultReportFileName(const ArchiveManifest& manifest) {
    std::string id = manifest.capture.archive_id.empty() ? std::string("archive") : manifest.capture.archive_id;
    // Replaces byte by byte, so a character of two UTF-8 bytes becomes two underscores. Different
    // ids can end up with the same name: "a/b" and "a b" both give "a_b". Dots stay, but an id of
    // ".." cannot name a parent folder, because the fixed prefix and ending make it part of a
    // longer name.
    for (char& c : id) {
        if (!isSafeNameByte(c)) c = '_';
    }
    return "ostrandvale-summary-" + id + ".html";
}

}  // namespace ovl::archive
