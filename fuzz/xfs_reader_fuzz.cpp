// The XFS reader on arbitrary volumes: the input is the start of the image, opened as one XFS
// volume, walked folder by folder with every file mapped, and its allocation map built. XFS
// volumes are at least 16 MiB, mostly empty: the image is the input followed by zeros up to the
// size the superblock states (at most 16 MiB), so that seeds stay small.
//
// Seed: corpus/xfs_reader_fuzz/xfs-v5-mkfs.img, the first 64 KiB of a 16 MiB volume made with
//   mkfs.xfs -b size=1024 -d agcount=1 -l logdev=LOG -p PROTO (external log: no log blocks in
//   the volume), PROTO holding folder/a.txt (6 bytes), b.bin (1500 bytes), a symbolic link and
//   a folder of 40 empty files (a block directory).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/byte_order.h"
#include "fs/xfs/xfs_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::uint64_t kMaxImage = std::uint64_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 16) {
        const std::uint64_t stated = std::uint64_t{ovl::loadBe32(data + 4)} * ovl::loadBe64(data + 8);
        if (stated > size && stated <= kMaxImage) bytes.resize(stated);
    }
    const std::uint64_t length = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    try {
        if (ovl::fs::xfs::probeXfs(image, 0, length).empty()) return 0;
        ovl::fs::xfs::XfsReader reader(image, {1, 0, length, "XFS"});
        ovl::fuzz::walkVolume(reader, length);
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
