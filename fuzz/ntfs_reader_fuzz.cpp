// The NTFS reader on arbitrary input. The first byte picks what the rest is:
//   even: one file record (its size rounded down to a power of two from 512 to 4096), put
//         through the update sequence, the attribute walk, the run-list decoder and the entry
//         parser, as the open does for every in-use record;
//   odd:  a whole volume, padded with zeros up to the length its boot sector declares (at most
//         8 MiB), opened, walked folder by folder with every file and stream mapped, and its
//         allocation map built.
//
// Seeds (corpus/ntfs_reader_fuzz):
//   record-root.bin        0x00, then the root directory's record of the tests' fixture volume
//                          (tools/make_ntfs_fixtures.py)
//   volume-mkntfs-512.bin  0x01, then the first 683,520 bytes of a 2 MiB volume made with
//                          truncate -s 2M; mkntfs -F -f -q -c 512 -s 512 -L SEED, then through
//                          ntfs-3g (streams_interface=windows): mkdir folder, folder/small.txt,
//                          a 3000-byte big.bin with a named stream "side"; its $LogFile zeroed.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/ntfs/ntfs_entry.h"
#include "fs/ntfs/ntfs_file_record.h"
#include "fs/ntfs/ntfs_reader.h"
#include "fs/ntfs/ntfs_run_list.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::uint64_t kMaxImageBytes = std::uint64_t{8} << 20;

void parseRecord(const std::uint8_t* data, std::size_t size) {
    std::uint32_t recordSize = 4096;
    while (recordSize > size) recordSize /= 2;
    if (recordSize < 512) return;
    std::vector<std::uint8_t> record(data, data + recordSize);
    ovl::fs::ntfs::NtfsUpcase upcase(ovl::fs::ntfs::kUpcaseEntries);
    for (std::size_t u = 0; u < upcase.size(); ++u) upcase[u] = static_cast<std::uint16_t>(u);
    ovl::fs::ntfs::NtfsBudgets budgets;
    const ovl::fs::ntfs::NtfsRecordContext context{4096, 1 << 20, &upcase, &budgets};
    try {
        ovl::fs::ntfs::applyUpdateSequence(record, recordSize);
        const auto attributes = ovl::fs::ntfs::parseAttributes(record, budgets);
        for (const auto& attribute : attributes) {
            try {
                const auto stream = ovl::fs::ntfs::decodeRunList(attribute, 4096, 1 << 20, budgets);
                std::uint64_t position = 0;
                for (const auto& run : stream.runs) {
                    if (run.fileOffset != position) __builtin_trap();
                    position += run.length;
                }
            } catch (const ovl::ToolError&) {
            }
        }
        ovl::fs::ntfs::parseFileRecord(record, attributes, true, context);
    } catch (const ovl::ToolError&) {
    }
}

void openVolume(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 512) {
        const std::uint64_t declared = ovl::core::loadLe64(data + 40) * ovl::core::loadLe16(data + 11) + 512;
        if (declared > size && declared <= kMaxImageBytes) bytes.resize(declared);
    }
    size = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    if (ovl::fs::ntfs::probeNtfs(ovl::fs::VolumeSource(image, 0, size, ovl::fs::ntfs::kOutsideVolume)).empty()) return;
    check.probed();
    try {
        ovl::fs::ntfs::NtfsReader reader(image, {1, 0, size, "NTFS"});
        check.opened();
        ovl::fuzz::walkVolume(reader, size);
        for (const auto& [number, entry] : reader.records()) {
            if (entry.namedStreams.empty() || number < ovl::fs::ntfs::kFirstUserRecord) continue;
            ovl::fs::ImageFile file;
            file.identity = number;
            try {
                for (const auto& stream : reader.namedStreams(file)) {
                    ovl::fuzz::checkLayout(stream, reader.layout(stream), size, false);
                }
            } catch (const ovl::ToolError&) {
            }
        }
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        parseRecord(data + 1, size - 1);
    } else {
        openVolume(data + 1, size - 1);
    }
    return 0;
}
