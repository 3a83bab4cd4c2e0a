// The FAT reader on arbitrary volumes: the input is the whole image, opened as one FAT volume,
// walked folder by folder with every file mapped, and its allocation map built.
//
// Seed: corpus/fat_reader_fuzz/fat12-mtools.img, a 40 KiB volume made with
//   truncate -s 40K; mkfs.fat -F 12 -r 16 -s 1; mmd ::/folder; mcopy of a 7-byte and a
//   1500-byte file into it and of a file into the root, then mdel of that one.
#include <cstdint>
#include <vector>

#include "fs/fat/fat_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    ovl::test::MemoryImageSource image(std::vector<std::uint8_t>(data, data + size));
    if (ovl::fs::fat::probeFat(ovl::fs::VolumeSource(image, 0, size, ovl::fs::fat::kOutsideVolume)).empty()) return 0;
    check.probed();
    try {
        ovl::fs::fat::FatReader reader(image, {1, 0, size, "FAT"});
        check.opened();
        // A broken chain leaves a gap after the last segment: layouts may stop short of the size.
        ovl::fuzz::walkVolume(reader, size);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
