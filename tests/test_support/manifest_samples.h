// Manifest records for tests: one with every optional table filled, one full of text that
// needs escaping.
#pragma once

#include <string>

#include "archive/archive_manifest.h"

namespace ovl::test {

// Builds two manifests by value for tests that write, read or compare them. The first fills the
// optional tables with values that mostly fit together, such as partition offsets and the image
// size; the second sets just a few text fields, with characters a writer has to escape or pass
// through intact, and leaves the rest at their defaults.
inline archive::ArchiveManifest fullManifest() {
    archive::ArchiveManifest m;
    m.tool = {"ostrandvale-cli", "2.1.1"};
    m.capture = {"2025-01-31T23:59:59Z", "WORKSTATION-7", "Grandpa's laptop", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"};
    m.host.os = "Linux 6.1.0-18-amd64";
    m.source_drive = {-1, "WDC WD10EZEX-08WN4A0", "WD-WCC6Y0123456", "ImageFile", 1000204886016, 4096, "image-file"};
    m.source_image = {"/images/disk.vhdx", "VHDX", "/images/disk.map"};
    m.format.compression_level = 12;
    m.format.compression_workers = 7;
    m.format.compression_long_distance = true;
    // 2^32, one more than 32 bits can hold, so a narrowed field would read back as 0.
    m.format.chunk_size = 4294967296;
    m.format.frame_span_bytes = 67108864;
    m.format.image_base_name = "image.img.zst";
    m.integrity = {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 1000204886016};
    m.chunks = {
        {"image.img.zst.part0001", 1234567, 4294967296, std::string(64, 'a')},
        {"image.img.zst.part0002", 7654321, 18446744073709551615ull, std::string(64, 'b')},
    };
    m.capture_consistency.requested = "snapshot";
    m.capture_consistency.result = "snapshot-partial";
    m.capture_consistency.volumes = {
        {"/dev/sda1", "/boot; /boot/efi", "locked-and-dismounted", ""},
        {"/dev/sda2", "/", "not-guarded", "busy: the system volume"},
    };
    // The ranges are adjacent and end with the drive: 1048576 + 536870912 = 537919488, and adding
    // 999666966528 gives 1000204886016.
    m.capture_consistency.snapshots = {
        {"/dev/sda1", "/boot", 1048576, 536870912, "shadow-copy", "2025-01-31T23:50:00Z", 1048576, true, "first"},
        {"/dev/sda2", "", 537919488, 999666966528, "raw", "", 0, false, ""},
    };
    m.rescue = {"thorough", "allocated-first", 1000, 24, 3, 4096, 512, 17};
    m.source_health = {"drive-health.toml", std::string(64, 'c'), "warning"};
    m.signature = {"cms-detached-v1", "manifest.toml.p7s", std::string(40, 'd')};
    m.par2 = {30, false};
    m.read_errors = {{4096, 512}, {1048576, 4096}};
    m.affected_files = {{"/mnt/vol", "Users/ann/thesis.docx", 123456, 512}};
    m.notes.text = "Captured after the drive started clicking.";
    m.provenance = {"Ann Example", "Family PC", "2009", "2016", "Family photos", "Photos, letters"};
    return m;
}

inline archive::ArchiveManifest escapeManifest() {
    archive::ArchiveManifest m;
    m.tool.name = "back\\slash \"quoted\"";
    m.capture.machine = "tab\there";
    // A hex escape takes in every hex digit after it, so the space after \x7f keeps the "de" of
    // "del" out of it.
    m.capture.label = "line\nfeed\r\nreturn \x1b[31m esc \x7f del \x01\x1f";
    // The explicit length keeps the embedded NUL; without it the string would stop after "nul".
    m.capture.archive_id = std::string("nul\0in", 6);
    // UTF-8 sequences of two, three and four bytes.
    m.source_drive.model = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x92\xbe";
    // Ends in a quote and a backslash; left unescaped, that backslash would swallow a closing
    // quote.
    m.notes.text = "multi\nline\n\"note\"\\";
    m.provenance.owner = "Zo\xc3\xab";
    m.chunks = {{"dir/\xc3\xa9t\xc3\xa9.part0001", 1, 2, "x"}};
    return m;
}

}  // namespace ovl::test
