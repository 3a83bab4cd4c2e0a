// Writes archive metadata for the end-to-end tests:
//   archive_fixture manifest <default|full|sound|escapes> <dir>
//       manifest.toml from a sample record, and expected.json with the values a TOML parser
//       must read back from it (tables as objects, record lists as arrays). "sound" is "full"
//       with chunks that add up to the image and a chunk size they fit in, as the commands that
//       check the manifest require.
//   archive_fixture chunks <dir>
//       raw.img, chunk files of zstd frames each ending with its seek table, manifest.toml and
//       image.index.
#include <cstdio>
#include <string>

#include "../test_support/manifest_samples.h"
#include "../test_support/zstd_chunks.h"
#include "archive/format_limits.h"
#include "archive/frame_index.h"
#include "archive/manifest_writer.h"
#include "core/digest.h"
#include "core/json_escape.h"

namespace {

using namespace ovl;

// Builds the text by appending, with fresh_ as the one piece of state that decides about commas.
// It is true at the start, after an opening bracket and after a key, where no comma may follow. So
// str("a", "b") and num("n", 1) inside open() and close() give {"a":"b","n":1}. Nesting is not
// checked: the caller must match each opening call with its closing one.
class Json {
public:
    Json& open() { return raw("{"); }
    Json& close() { return raw("}"); }
    // Leaves fresh_ set, so that a bracket written next attaches to the key without a comma.
    Json& key(std::string_view name) {
        separate();
        out_ += '"';
        core::appendJsonEscaped(out_, name);
        out_ += "\":";
        fresh_ = true;
        return *this;
    }
    Json& table(std::string_view name) { return key(name).open(); }
    Json& array(std::string_view name) { return key(name).raw("["); }
    Json& endArray() { return raw("]"); }
    // Opens an object without a name, as an array element; raw() puts the comma before the second
    // and later ones.
    Json& item() { return raw("{"); }
    Json& str(std::string_view name, std::string_view value) {
        key(name);
        out_ += '"';
        core::appendJsonEscaped(out_, value);
        out_ += '"';
        fresh_ = false;
        return *this;
    }
    Json& num(std::string_view name, std::uint64_t value) { return key(name).literal(std::to_string(value)); }
    // Signed values need their own path: a drive number of -1 passed through num() would come out
    // as 18446744073709551615.
    Json& inum(std::string_view name, std::int64_t value) { return key(name).literal(std::to_string(value)); }
    Json& boolean(std::string_view name, bool value) { return key(name).literal(value ? "true" : "false"); }
    const std::string& text() const { return out_; }

private:
    // Writes a value straight after its key, with no comma, quotes or escaping, so the text must
    // already be valid JSON.
    Json& literal(const std::string& text) {
        out_ += text;
        fresh_ = false;
        return *this;
    }
    // The first character tells an opening bracket from a closing one. A closing one takes no
    // comma and clears fresh_, so what follows even an empty object is separated: {"a":{},"b":1}.
    Json& raw(const char* text) {
        if (text[0] == '{' || text[0] == '[') {
            if (!fresh_) separate();
            out_ += text;
            fresh_ = true;
        } else {
            out_ += text;
            fresh_ = false;
        }
        return *this;
    }
    void separate() {
        if (!fresh_) out_ += ',';
        // Cleared in either case, since an element is about to be written; key() and raw() set it
        // again where they need to.
        fresh_ = false;
    }
    std::string out_;
    bool fresh_ = true;
};

// The values a TOML reader must find, under the same conditions the writer writes them.
std::string expectedJson(const archive::ArchiveManifest& m) {
    Json j;
    j.open();
    j.table("tool").str("name", m.tool.name).str("version", m.tool.version).close();
    // The table stays open over the optional fields and is closed after them. An empty optional
    // string is left out, not written as "".
    j.table("capture").str("date_utc", m.capture.date_utc).str("machine", m.capture.machine);
    if (!m.capture.archive_id.empty()) j.str("archive_id", m.capture.archive_id);
    if (!m.capture.label.empty()) j.str("label", m.capture.label);
    j.close();
    // The host's name is taken from the capture section; the table as a whole depends on the OS
    // text.
    if (!m.host.os.empty()) j.table("host").str("name", m.capture.machine).str("os", m.host.os).close();
    const auto& c = m.capture_consistency;
    if (!c.requested.empty() || !c.result.empty()) {
        j.table("capture_consistency").str("requested", c.requested).str("result", c.result);
        // An empty list leaves no key at all, because a TOML array of tables without entries does
        // not appear in the file, and an empty JSON array would then not match.
        if (!c.volumes.empty()) {
            j.array("volumes");
            for (const auto& v : c.volumes) {
                j.item().str("volume", v.volume).str("mount_paths", v.mount_paths).str("result", v.result);
                if (!v.detail.empty()) j.str("detail", v.detail);
                j.close();
            }
            j.endArray();
        }
        if (!c.snapshots.empty()) {
            j.array("snapshots");
            for (const auto& s : c.snapshots) {
                j.item().str("volume", s.volume).str("mount_paths", s.mount_paths).num("offset", s.offset);
                j.num("length", s.length).str("source", s.source);
                if (!s.taken_utc.empty()) j.str("taken_utc", s.taken_utc);
                j.num("from_raw_offset", s.from_raw_offset).boolean("bitlocker", s.bitlocker);
                if (!s.detail.empty()) j.str("detail", s.detail);
                j.close();
            }
            j.endArray();
        }
        j.close();
    }
    const auto& r = m.rescue;
    if (!r.mode.empty()) {
        j.table("rescue").str("mode", r.mode);
        // The two priority counters depend on read_order, not on their own values, so a zero is
        // still written when an order is set.
        if (!r.read_order.empty()) {
            j.str("read_order", r.read_order).num("priority_cached_bytes", r.priority_cached_bytes);
            j.num("priority_failed_bytes", r.priority_failed_bytes);
        }
        j.num("passes", r.passes).num("recovered_bytes", r.recovered_bytes).num("final_bad_bytes", r.final_bad_bytes);
        j.num("timeouts", r.timeouts).close();
    }
    if (!m.source_health.file.empty()) {
        j.table("source_health").str("file", m.source_health.file).str("sha256", m.source_health.sha256);
        j.str("assessment", m.source_health.assessment).close();
    }
    const auto& d = m.source_drive;
    j.table("source_drive").inum("physical_drive_number", d.physical_drive_number).str("model", d.model);
    j.str("serial", d.serial).str("bus_type", d.bus_type).num("size_bytes", d.size_bytes);
    j.num("sector_size", d.sector_size);
    // The usual kind is left implicit: a missing source_kind stands for "physical-drive".
    if (d.source_kind != "physical-drive") j.str("source_kind", d.source_kind);
    j.close();
    if (d.source_kind == "image-file") {
        j.table("source_image").str("path", m.source_image.path);
        if (!m.source_image.container_format.empty()) j.str("container_format", m.source_image.container_format);
        if (!m.source_image.map_file.empty()) j.str("map_file", m.source_image.map_file);
        j.str("note", "This archive was made from an image file, not from the drive.").close();
    }
    const auto& f = m.format;
    j.table("format").str("schema", f.schema).str("compression", f.compression);
    j.inum("compression_level", f.compression_level).inum("compression_workers", f.compression_workers);
    j.boolean("compression_long_distance", f.compression_long_distance).num("frame_span_bytes", f.frame_span_bytes);
    j.num("chunk_size", f.chunk_size).str("image_base_name", f.image_base_name).close();
    j.table("integrity").num("raw_image_size", m.integrity.raw_image_size);
    j.str("raw_image_sha256", m.integrity.raw_image_sha256).close();
    j.table("par2");
    // Tests whether the value is present, not whether it is true, so a stored false is written as
    // false and an unset one leaves the key out.
    if (m.par2.generated) j.boolean("generated", *m.par2.generated);
    j.inum("redundancy_percent", m.par2.redundancy_percent).close();
    if (!m.read_errors.empty()) {
        // The sum is not stored in the manifest and has to be worked out here. Regions of 512 and
        // 1024 bytes give a count of 2 and a total of 1536.
        std::uint64_t total = 0;
        for (const auto& region : m.read_errors) total += region.length;
        j.table("read_errors").num("count", m.read_errors.size()).num("total_bytes_zeroed", total).array("regions");
        for (const auto& region : m.read_errors)
            j.item().num("offset", region.offset).num("length", region.length).close();
        // Closes the array first and then the table around it; the reverse order would give broken
        // JSON.
        j.endArray().close();
    }
    if (!m.affected_files.empty()) {
        j.array("affected_files");
        for (const auto& a : m.affected_files) {
            j.item().str("volume", a.volume).str("path", a.path).num("file_size", a.file_size);
            j.num("bad_bytes", a.bad_bytes).close();
        }
        j.endArray();
    }
    if (!m.chunks.empty()) {
        j.array("chunks");
        for (const auto& chunk : m.chunks) {
            j.item().str("filename", chunk.filename).num("compressed_size", chunk.compressed_size);
            j.num("raw_covered", chunk.raw_covered).str("sha256", chunk.sha256).close();
        }
        j.endArray();
    }
    const auto& p = m.provenance;
    // One filled field is enough to open the table. Without this test a manifest with no
    // provenance would be expected to hold an empty table.
    if (!p.owner.empty() || !p.computer.empty() || !p.in_use_from.empty() || !p.in_use_to.empty() ||
        !p.why_archived.empty() || !p.contents_summary.empty()) {
        j.table("provenance");
        if (!p.owner.empty()) j.str("owner", p.owner);
        if (!p.computer.empty()) j.str("computer", p.computer);
        if (!p.in_use_from.empty()) j.str("in_use_from", p.in_use_from);
        if (!p.in_use_to.empty()) j.str("in_use_to", p.in_use_to);
        if (!p.why_archived.empty()) j.str("why_archived", p.why_archived);
        if (!p.contents_summary.empty()) j.str("contents_summary", p.contents_summary);
        j.close();
    }
    if (!m.notes.text.empty()) j.table("notes").str("text", m.notes.text).close();
    if (!m.signature.scheme.empty()) {
        j.table("signature").str("scheme", m.signature.scheme).str("file", m.signature.file);
        j.str("signer_fingerprint", m.signature.signer_fingerprint).close();
    }
    // Matches the open() at the top; the sections between have each closed what they opened.
    j.close();
    return j.text();
}

// Returns the exit code for main: 0 when both files are written, 2 for an unknown kind, in which
// case nothing is written. The kind "default" has no branch of its own and keeps the manifest as
// constructed.
int writeManifestFixture(const std::string& kind, const std::filesystem::path& dir) {
    archive::ArchiveManifest m;
    if (kind == "full") {
        m = test::fullManifest();
    } else if (kind == "sound") {
        m = test::fullManifest();
        // The second chunk takes what the first leaves. The subtraction is unsigned, so the first
        // chunk must not cover more than the image size.
        m.chunks[1].raw_covered = m.integrity.raw_image_size - m.chunks[0].raw_covered;
        // Whole GiB, and no chunk covers more.
        m.format.chunk_size = std::uint64_t{1024} << 30;
    } else if (kind == "escapes") {
        m = test::escapeManifest();
    } else if (kind != "default") {
        std::fprintf(stderr, "unknown manifest kind %s\n", kind.c_str());
        return 2;
    }
    archive::writeManifest(dir, m);
    // Made from the same object as the manifest, so the two files can differ only in how they were
    // written.
    const std::string json = expectedJson(m);
    test::writeBytes(dir / "expected.json", std::vector<std::uint8_t>(json.begin(), json.end()));
    return 0;
}

int writeChunkFixture(const std::filesystem::path& dir) {
    // Parts cut short of the chunk size, as a pause cuts them, in frames of the smallest span
    // --frame-span-mib gives.
    constexpr std::size_t kRaw = 10000000;
    // Cuts the 10,000,000 bytes into parts of 4,000,000, 4,000,000 and 2,000,000.
    constexpr std::size_t kChunkRaw = 4000000;
    constexpr std::size_t kSpan = archive::kFrameSpanUnit;
    const auto raw = test::sampleRawBytes(kRaw, 42);
    test::writeBytes(dir / "raw.img", raw);
    archive::ArchiveManifest m;
    m.format.frame_span_bytes = kSpan;
    m.format.chunk_size = archive::kChunkSizeUnit;
    m.format.image_base_name = "image.img.zst";
    m.integrity.raw_image_size = kRaw;
    m.integrity.raw_image_sha256 = core::sha256Hex(raw.data(), raw.size());
    // at is the raw offset and n the part number, counted from 1. The passes start at 0, 4000000
    // and 8000000, and in the last one min() cuts the size to the 2000000 bytes left, so the read
    // stays within raw.
    for (std::size_t at = 0, n = 1; at < kRaw; at += kChunkRaw, ++n) {
        const std::size_t size = std::min(kChunkRaw, kRaw - at);
        const auto chunk = test::buildChunk(raw.data() + at, size, kSpan, true);
        char name[64];
        // Four digits with leading zeros keep the names in part order when sorted as text.
        std::snprintf(name, sizeof name, "image.img.zst.part%04zu", n);
        test::writeBytes(dir / name, chunk.bytes);
        // Taken over the compressed bytes as they lie in the file, while raw_image_sha256 above
        // covers the uncompressed image. The record likewise holds both sizes, compressed first.
        const std::string digest = core::sha256Hex(chunk.bytes.data(), chunk.bytes.size());
        m.chunks.push_back({name, chunk.bytes.size(), size, digest});
    }
    archive::writeManifest(dir, m);
    // Comes last because the index is built from the folder as well as the manifest, so the chunk
    // files have to be in place by now.
    archive::writeFrameIndex(dir, archive::buildFrameIndex(dir, m));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string what = argc > 1 ? argv[1] : "";
        // The argument count must match exactly. One too few or too many falls through to the
        // usage text and exit code 2, while an exception, such as a failed write, gives 1.
        if (what == "manifest" && argc == 4) return writeManifestFixture(argv[2], argv[3]);
        if (what == "chunks" && argc == 3) return writeChunkFixture(argv[2]);
        std::fprintf(stderr, "usage: archive_fixture manifest <default|full|sound|escapes> <dir> | chunks <dir>\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "archive_fixture: %s\n", e.what());
        return 1;
    }
}
