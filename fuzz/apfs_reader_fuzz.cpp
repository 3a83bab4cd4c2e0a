// The APFS reader on arbitrary containers: the input is the whole image, opened as one APFS
// volume, its volumes listed from the container root, and its allocation map built.
//
// The smallest container mkapfs makes is 128 MiB, far past the fuzzer's input length, so the
// input is the container's head: the image is the input padded with zeros up to the length its
// block 0 declares (at most 8 MiB); blocks that are never written read as zeros anyway.
//
// Seed: corpus/apfs_reader_fuzz/mkapfs-compacted.img, made by tools/make_apfs_fuzz_seed.py: a
//   container of mkapfs -L Seed with its objects moved into its first 20 blocks and cut to 64.
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/apfs/apfs_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::uint64_t kMaxImageBytes = std::uint64_t{8} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 48) {
        const std::uint64_t blockSize = ovl::loadLe32(data + 36);
        const std::uint64_t blocks = ovl::loadLe64(data + 40);
        if (blockSize <= 65536 && blocks <= kMaxImageBytes / 4096 && blockSize * blocks > size &&
            blockSize * blocks <= kMaxImageBytes) {
            bytes.resize(blockSize * blocks);
        }
    }
    size = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    if (ovl::fs::apfs::probeApfs(image, 0, size).empty()) return 0;
    try {
        ovl::fs::apfs::ApfsReader reader(image, {1, 0, size, "APFS"});
        reader.browseNote();
        ovl::fuzz::walkVolume(reader, size, true);
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
