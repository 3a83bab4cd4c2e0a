// The exFAT reader on arbitrary volumes: the input is the whole image, opened as one exFAT
// volume, walked folder by folder with every file mapped, and its allocation map built.
//
// The smallest volume mkfs.exfat makes is 4 MiB, past the fuzzer's input length, so the input is
// the volume's head: the image is the input padded with zeros up to the length its boot sector
// declares (at most 8 MiB), and a volume's unused tail is zeros anyway.
//
// Seed: corpus/exfat_reader_fuzz/exfat-fuse-512.img, the first 64 KiB of a 4 MiB volume made with
//   truncate -s 4M; mkfs.exfat -c 512 -b 512 -L SEED; then through exfat-fuse: mkdir folder, a
//   7-byte folder/small.txt, a 1500-byte big.bin, and a.bin and b.bin appended 512 bytes in turn
//   twice (fragmented). Everything past 57,344 bytes is zero.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/exfat/exfat_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::uint64_t kMaxImageBytes = std::uint64_t{8} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 512) {
        const std::uint64_t declared = ovl::core::loadLe64(data + 72) << std::min<std::uint8_t>(data[108], 12);
        if (declared > size && declared <= kMaxImageBytes) bytes.resize(declared);
    }
    size = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    if (ovl::fs::exfat::probeExfat(ovl::fs::VolumeSource(image, 0, size, ovl::fs::exfat::kOutsideVolume)).empty())
        return 0;
    check.probed();
    try {
        ovl::fs::exfat::ExfatReader reader(image, {1, 0, size, "exFAT"});
        check.opened();
        // Past a file's valid data its layout ends in a sparse piece: it always covers the file.
        ovl::fuzz::walkVolume(reader, size, true);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
