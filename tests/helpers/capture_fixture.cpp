// Writes archive files through the program's own writers, for end-to-end tests:
//   capture_fixture journal <dir> drive|image   the capture journal of a sample capture
//   capture_fixture manifest <dir> drive|image  a finished archive's manifest.toml
//   capture_fixture [--porcelain] read-errors   records read errors in a journal (events)
//   capture_fixture check-journal <dir>         reads and validates a journal; prints its
//                                               state, detail, raw_committed and chunk count
#include <cstdio>
#include <cstring>
#include <string>

#include "../test_support/journal_fixture.h"
#include "archive/manifest_writer.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "core/porcelain.h"

namespace {

// Gives one of two sample archives that share sizes, chunks and errors and differ in their source.
// The image variant also leaves label, owner and reason empty, so the pair covers a manifest with
// and without these optional values.
ovl::archive::ArchiveManifest sampleManifest(bool image) {
    ovl::archive::ArchiveManifest m;
    m.tool = {"ostrandvale-cli", "2.1.1"};
    m.capture.date_utc = "2024-05-01T10:00:00Z";
    m.capture.machine = "WORKBENCH";
    m.capture.label = image ? "" : "Family PC";
    m.capture.archive_id = "0f1e2d3c-4b5a-4978-8877-665544332211";
    m.provenance.owner = image ? "" : "Ann";
    m.provenance.why_archived = image ? "" : "retiring the machine";
    m.host.os = "Linux 6.1.0-18-amd64";
    m.notes.text = "from the attic";
    if (image) {
        // No physical drive stands behind an image file, so the number is negative; 0 would be a
        // valid drive.
        m.source_drive.physical_drive_number = -1;
        m.source_drive.model = "disk.vhd";
        m.source_drive.bus_type = "ImageFile";
        m.source_drive.source_kind = "image-file";
        m.source_image.path = "/images/disk.vhd";
    } else {
        m.source_drive.physical_drive_number = 2;
        m.source_drive.model = "WDC WD10EZEX";
        m.source_drive.serial = "WD-123";
        m.source_drive.bus_type = "usb";
    }
    // 3 << 20 is 3145728 bytes. It must stay equal to raw_image_size and to the sum of the three
    // chunks below, which cover 1048576 bytes each.
    m.source_drive.size_bytes = 3 << 20;
    m.format.chunk_size = std::uint64_t{1} << 30;
    m.format.frame_span_bytes = 1 << 20;
    m.format.image_base_name = "image.img.zst";
    m.integrity.raw_image_size = 3 << 20;
    m.integrity.raw_image_sha256 = std::string(64, 'C');  // upper case: the id lower-cases it
    m.chunks = {{"image.img.zst.part0001", 400000, 1 << 20, std::string(64, 'a')},
                {"image.img.zst.part0002", 300000, 1 << 20, std::string(64, 'b')},
                {"image.img.zst.part0003", 200000, 1 << 20, std::string(64, 'c')}};
    m.capture_consistency.requested = "strict";
    m.capture_consistency.result = "locked-and-dismounted";
    m.rescue.mode = "none";
    m.par2.redundancy_percent = 50;
    m.read_errors = {{4096, 512}, {8192, 1024}};
    m.affected_files = {{"vol1", "/Users/a.txt", 100, 100}};
    m.source_health.file = "drive-health.toml";
    m.source_health.assessment = "ok";
    m.signature.scheme = "cms-detached-v1";
    m.signature.file = "manifest.toml.p7s";
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    // The flag is accepted just as the first argument. It moves first from 1 to 2, and the later
    // checks count from there, so the commands work the same with and without it. The mode is set
    // before a command runs and can report events.
    if (argc > 1 && std::strcmp(argv[1], "--porcelain") == 0) {
        ovl::core::setPorcelainMode();
        first = 2;
    }
    try {
        const std::string what = argc > first ? argv[first] : "";
        if (what == "read-errors") {
            // The second call repeats the region of the first and must not add an entry. The third
            // has the same offset but another length and counts as its own region, so two entries
            // give exit code 0 and another number gives 1.
            ovl::capture::CaptureJournal j = ovl::test::sampleImageJournal();
            j.addReadError({512, 512}, 4, "timed out");
            j.addReadError({512, 512}, 9, "again");
            j.addReadError({512, 256}, 1, "other length");
            return j.read_errors.size() == 2 ? 0 : 1;
        }
        if (what == "check-journal" && argc == first + 2) {
            const ovl::capture::CaptureJournal j = ovl::capture::readCaptureJournal(argv[first + 1]);
            // One value a line, in fixed order. An empty detail still prints its blank line, so a
            // script can read the values by position.
            std::printf("%s\n%s\n%llu\n%zu\n", ovl::capture::captureStateName(j.state).c_str(), j.state_detail.c_str(),
                        static_cast<unsigned long long>(j.raw_committed), j.chunks.size());
            return 0;
        }
        // The two commands above have returned by now if their arguments fit, so what remains
        // needs a command, a folder and a kind.
        if (argc != first + 3) {
            std::fprintf(stderr, "usage: capture_fixture journal|manifest <dir> drive|image\n");
            return 64;
        }
        const std::string dir = argv[first + 1];
        // Any word other than "image" selects the drive sample.
        const bool image = std::strcmp(argv[first + 2], "image") == 0;
        if (what == "journal") {
            ovl::capture::saveCaptureJournal(dir,
                                             image ? ovl::test::sampleImageJournal() : ovl::test::sampleDriveJournal());
        } else if (what == "manifest") {
            ovl::archive::writeManifest(dir, sampleManifest(image));
        } else {
            // An unknown command with the right number of arguments ends here, with the usage code
            // but no message.
            return 64;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
