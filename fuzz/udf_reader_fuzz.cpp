// The UDF reader on arbitrary volumes: opened as one UDF volume, walked folder by folder with
// every file mapped, and its allocation map built.
//
// The smallest UDF volume holds 257 blocks (its anchors sit at block 256 and at the end), past
// the fuzzer's input length, so the input is the volume's middle: the image is 32 KiB of zeros
// (the unused system area), then the input from the recognition sequence on, padded with zeros
// to 1,024 blocks of 512 bytes, with the input's last 512 bytes also at block 256 (the anchor).
//
// Seed: corpus/udf_reader_fuzz/builder-512.img, bytes 32,768 to 98,303 of a volume from
//   tests/fs/udf/udf_test_volume.h with 512-byte blocks, the main sequence at block 76, the
//   reserve at 84, the integrity descriptor at 92 and the partition from block 100, holding
//   a.txt (700 bytes), tiny (20 bytes embedded in its file entry) and dir/a.txt; its last 512
//   bytes are the anchor of block 256.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "fs/udf/udf_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kSystemArea = 32768;
constexpr std::size_t kImageBytes = 1024 * kBlock;
constexpr std::size_t kAnchor = 256 * kBlock;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    std::vector<std::uint8_t> bytes(std::max(kImageBytes, kSystemArea + size), 0);
    std::copy(data, data + size, bytes.begin() + kSystemArea);
    if (size >= kBlock && kSystemArea + size <= kAnchor)
        std::copy(data + size - kBlock, data + size, bytes.begin() + kAnchor);
    const std::size_t length = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    try {
        if (ovl::fs::udf::probeUdf(ovl::fs::VolumeSource(image, 0, length, ovl::fs::udf::kOutsideVolume)).empty())
            return 0;
        check.probed();
        ovl::fs::udf::UdfReader reader(image, {1, 0, length, "UDF"});
        check.opened();
        // Embedded data comes back as inline bytes, not segments: layouts need not reach the size.
        ovl::fuzz::walkVolume(reader, length);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
