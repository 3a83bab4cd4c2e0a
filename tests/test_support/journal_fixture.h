// Valid capture journals for tests: a drive capture in flight and an image-file capture.
#pragma once

#include <string>

#include "capture/journal/capture_journal.h"

namespace ovl::test {

// Builds two capture journals by value, each filled in from a default-constructed one, so a test
// can alter its own copy. The first stands midway through a drive, with chunks, byte counts and
// open transaction that agree with each other; the second has just begun on an image file. Digests
// are one character repeated 64 times, the length of a SHA-256 in hex, and are not computed from
// data.
inline std::string hexDigest(char c) { return std::string(64, c); }

// A drive of 3 MiB with 512-byte sectors and 1 MiB chunks: two committed, the third in flight.
inline capture::CaptureJournal sampleDriveJournal() {
    capture::CaptureJournal j;
    j.archive_id = "0f1e2d3c-4b5a-4978-8877-665544332211";
    j.created_utc = "2024-05-01T09:30:00Z";
    j.updated_utc = "2024-05-01T09:41:07Z";
    j.machine = "WORKBENCH";
    j.state = capture::CaptureState::Capturing;
    j.state_detail = "committed image.img.zst.part0002";
    j.source.drive_number = 2;
    j.source.device_path = "/dev/sdc";
    j.source.model = "WDC WD10EZEX";
    j.source.serial = "WD-123";
    j.source.bus_type = "usb";
    // 3145728 bytes, exactly three chunks of 1 << 20; a change here has to be carried into chunks,
    // raw_committed and transaction.
    j.source.size_bytes = 3 << 20;
    j.source.sector_size = 512;
    j.source.first_sample_sha256 = hexDigest('1');
    j.source.last_sample_sha256 = hexDigest('2');
    j.options.compression_level = 12;
    j.options.compression_workers = 7;
    j.options.compression_long_distance = true;
    j.options.chunk_size = 1 << 20;
    j.options.frame_span_bytes = 1 << 18;
    j.options.rescue_mode = "none";
    j.options.max_consecutive_block_failures = 8;
    j.options.label = "Old \"Family\" PC";
    j.options.notes = "from the attic\nsecond line";
    j.options.provenance.owner = "Ann";
    // Sum of the raw sizes in chunks, 2 * 1048576 = 2097152; the smaller stored sizes, 400000 and
    // 300000, do not count towards it.
    j.raw_committed = 2 << 20;
    j.chunks = {{"image.img.zst.part0001", 400000, 1 << 20, hexDigest('a')},
                {"image.img.zst.part0002", 300000, 1 << 20, hexDigest('b')}};
    j.read_errors = {{4096, 512, 3, "errno 5: Input/output error"}};
    j.snapshots = {{"vol1", "/mnt/a; /mnt/b", 1048576, 1048576, "raw", "", 0, false,
                    "volume snapshots are not available on this system"}};
    j.rescue.mode = "none";
    j.consistency.requested_mode = "strict";
    j.consistency.effective_mode = "strict";
    j.consistency.volumes_discovered = 2;
    j.consistency.volumes_locked = 2;
    j.consistency.volumes_dismounted = 1;
    // Chunk 3 starts where raw_committed ends, at 2 MiB, and its 1 MiB reaches the end of the
    // drive.
    j.transaction = {true, 3, 2 << 20, 1 << 20, "image.img.zst.part0003.partial", "image.img.zst.part0003"};
    return j;
}

// An image file of 1000 bytes with 512-byte sectors captured at level 19 on one worker, nothing
// committed yet.
inline capture::CaptureJournal sampleImageJournal() {
    capture::CaptureJournal j;
    j.archive_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    j.created_utc = "2024-06-01T00:00:00Z";
    j.updated_utc = "2024-06-01T00:00:00Z";
    j.machine = "laptop";
    j.state_detail = "capture initialized";
    j.source.device_path = "/images/disk.vhd";
    j.source.model = "disk.vhd";
    j.source.bus_type = "ImageFile";
    // Not a whole number of sectors: one of 512 bytes, then a tail of 488.
    j.source.size_bytes = 1000;
    j.source.sector_size = 512;
    j.options.compression_level = 19;
    // Far larger than the image, so one chunk holds it all. 1 << 30 still fits a 32-bit int; a
    // larger shift needs a 64-bit operand.
    j.options.chunk_size = 1 << 30;
    j.options.source_image = "/images/disk.vhd";
    j.options.source_image_format = "vhd";
    j.consistency.effective_mode = "pending";
    return j;
}

}  // namespace ovl::test
