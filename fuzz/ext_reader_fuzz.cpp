// The ext reader on arbitrary volumes: the input is the whole image, opened as one ext volume,
// walked folder by folder with every file mapped, and its allocation map built.
//
// Seed: corpus/ext_reader_fuzz/ext4-mke2fs.img, a 64 KiB volume made with
//   truncate -s 64K; mke2fs -t ext4 -b 1024 -N 16 -O ^has_journal,^resize_inode -d TREE, TREE
//   holding folder/a.txt (7 bytes), b.bin (1500 bytes) and a symbolic link.
#include <cstdint>
#include <vector>

#include "fs/ext/ext_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    ovl::test::MemoryImageSource image(std::vector<std::uint8_t>(data, data + size));
    try {
        if (ovl::fs::ext::probeExt(ovl::fs::VolumeSource(image, 0, size, ovl::fs::ext::kOutsideVolume)).empty())
            return 0;
        check.probed();
        ovl::fs::ext::ExtReader reader(image, {1, 0, size, "ext2/3/4"});
        check.opened();
        ovl::fuzz::walkVolume(reader, size);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
