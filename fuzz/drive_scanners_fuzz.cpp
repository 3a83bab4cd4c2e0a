// The inspection report's scanners on arbitrary sectors: the MBR listing (with extended boot
// records read from anywhere in the input), the GPT listing, the signature scan and the LDM
// private region.
//
// Input: byte 0 chooses the sector size (bit 0: 512 or 4096) and whether extended boot records
// beyond the head can be read (bit 1); the rest is the drive's head and tail.
#include <cstdint>
#include <string>
#include <vector>

#include "sources/filesystem_signatures.h"
#include "sources/ldm_private_region.h"
#include "sources/partition_table_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint32_t sector = (data[0] & 1) != 0 ? 4096 : 512;
    const bool readBeyond = (data[0] & 2) != 0;
    const std::uint8_t* bytes = data + 1;
    const std::size_t length = size - 1;

    ovl::sources::BootRecordReader reader;
    if (readBeyond && length >= 512) {
        // Any sector number maps to some record of the input, so chains can wander and loop.
        reader = [&](std::uint64_t lba, std::vector<std::uint8_t>& record) {
            const std::size_t at = static_cast<std::size_t>(lba % (length - 511));
            record.assign(bytes + at, bytes + at + 512);
            return true;
        };
    }
    std::string report;
    ovl::sources::describeMbrPartitions(report, bytes, length, sector, reader);
    ovl::sources::describeGptPartitions(report, bytes, length, sector);
    ovl::sources::describeLdmPrivateRegion(report, bytes, length, 0, sector);
    const auto found = ovl::sources::scanFilesystemSignatures(bytes, length);
    return found.size() > 64 || report.empty() ? 1 : 0;
}
