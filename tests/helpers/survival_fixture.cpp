// Drives the archive's checksum lists and survival documents for the end-to-end tests:
//   survival_fixture archive <dir> <raw-out>
//       a complete small archive in <dir>: three chunks of zstd frames with seek tables, a
//       manifest that records their sizes and hashes and the raw image's, image.index, the
//       status file, README.txt and RECOVERY.md, folders with names holding spaces, non-ASCII
//       and non-BMP characters, a root archive.log, and MANIFEST.sha256 over all of it. The raw
//       image goes to <raw-out>.
//   survival_fixture verify <dir>               verifyArchiveChecksums; prints the count
//   survival_fixture index <root> <archive>     indexMountedFiles; prints the count
//   survival_fixture provider <archive> <listing> <algorithm>
//       checkProviderHashes; prints the sentence for 2026-03-01, then "created=0|1"
// Failures print the error and exit 1.
#include <cstdio>
#include <string>

#include "../test_support/archive_tree.h"
#include "../test_support/zstd_chunks.h"
#include "archive/archive_guides.h"
#include "archive/archive_status.h"
#include "archive/checksum_list.h"
#include "archive/checksum_verification.h"
#include "archive/format_limits.h"
#include "archive/frame_index.h"
#include "archive/manifest_writer.h"
#include "archive/provider_hash_list.h"
#include "core/digest.h"
#include "integrity/file_hash_catalog.h"

namespace {

using namespace ovl;
namespace fs = std::filesystem;

int makeArchive(const fs::path& dir, const fs::path& rawOut) {
    // Parts cut short of the chunk size, as a pause cuts them, in frames of the smallest span
    // --frame-span-mib gives.
    constexpr std::size_t kRaw = 10000000;
    constexpr std::size_t kChunkRaw = 4000000;
    constexpr std::size_t kSpan = archive::kFrameSpanUnit;
    fs::create_directories(dir);
    const auto raw = test::sampleRawBytes(kRaw, 7);
    test::writeBytes(rawOut, raw);

    archive::ArchiveManifest m;
    m.tool = {"ostrandvale-cli", OVL_VERSION};
    m.capture = {"2025-01-31T23:59:59Z", "WORKSTATION-7", "test drive", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"};
    m.source_drive.model = "Test Disk";
    m.source_drive.serial = "SN123";
    m.source_drive.bus_type = "SATA";
    m.source_drive.size_bytes = kRaw;
    m.format.frame_span_bytes = kSpan;
    m.format.chunk_size = archive::kChunkSizeUnit;
    m.format.image_base_name = "image.img.zst";
    m.integrity = {core::sha256Hex(raw.data(), raw.size()), kRaw};
    m.par2.generated = false;
    for (std::size_t at = 0, n = 1; at < kRaw; at += kChunkRaw, ++n) {
        const std::size_t size = std::min(kChunkRaw, kRaw - at);
        const auto chunk = test::buildChunk(raw.data() + at, size, kSpan, true);
        char name[64];
        std::snprintf(name, sizeof name, "image.img.zst.part%04zu", n);
        test::writeBytes(dir / name, chunk.bytes);
        m.chunks.push_back({name, chunk.bytes.size(), size, core::sha256Hex(chunk.bytes.data(), chunk.bytes.size())});
    }
    archive::writeManifest(dir, m);
    archive::writeFrameIndex(dir, archive::buildFrameIndex(dir, m));
    archive::writeArchiveGuides(dir, dir / "no-guide-folder");
    archive::writeArchiveStatus(dir, "complete", "test archive");

    // Names that exercise the list's order and encoding.
    const char* names[] = {"provenance/label photo.txt",
                           "provenance/Caf\xC3\xA9 receipt.txt",
                           "provenance/\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt",
                           "provenance/\xF0\x9F\x98\x80 emoji/x.txt",
                           "provenance/\xEF\xBC\xA1 wide.txt",
                           "provenance/a-b",
                           "provenance/a/b",
                           "provenance/B.txt",
                           "provenance/nested/archive.log",
                           "provenance/nested/MANIFEST.sha256"};
    for (const char* name : names) test::writeText(dir / name, std::string("content of ") + name + "\n");
    test::writeText(dir / "archive.log", "[2025-01-31T23:59:59Z] INFO  capture finished\n");
    archive::buildChecksumListUnguarded(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string what = argc > 1 ? argv[1] : "";
        if (what == "archive" && argc == 4) return makeArchive(argv[2], argv[3]);
        if (what == "verify" && argc == 3) {
            std::printf("%llu\n", static_cast<unsigned long long>(archive::verifyArchiveChecksums(argv[2], {})));
            return 0;
        }
        if (what == "index" && argc == 4) {
            std::printf("%llu\n", static_cast<unsigned long long>(integrity::indexMountedFiles(argv[2], argv[3], {})));
            return 0;
        }
        if (what == "provider" && argc == 5) {
            const auto algorithm = core::parseHashAlgorithm(argv[4]);
            if (!algorithm) {
                std::fprintf(stderr, "unknown algorithm %s\n", argv[4]);
                return 2;
            }
            const archive::ProviderHashCheck check = archive::checkProviderHashes(argv[2], argv[3], *algorithm);
            std::printf("%s\ncreated=%d\n", archive::describeProviderCheck(check, "2026-03-01").c_str(),
                        check.listingCreated ? 1 : 0);
            return 0;
        }
        std::fprintf(stderr,
                     "usage: survival_fixture archive <dir> <raw-out> | verify <dir> | index <root> <archive> | "
                     "provider <archive> <listing> <algorithm>\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stdout, "error: %s\n", e.what());
        return 1;
    }
}
