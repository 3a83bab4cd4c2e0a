// The ISO 9660 reader on arbitrary images: the input is the whole image, opened as one ISO 9660
// volume, walked folder by folder with every file mapped, and its allocation map built.
//
// Seed: corpus/iso9660_reader_fuzz/rr-joliet.iso, a 70 KiB image made with
//   genisoimage -no-pad -R -J -o rr-joliet.iso TREE, TREE holding folder/a.txt (7 bytes), b.bin
//   (1500 bytes) and a symbolic link.
#include <cstdint>
#include <vector>

#include "fs/iso9660/iso9660_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    ovl::test::MemoryImageSource image(std::vector<std::uint8_t>(data, data + size));
    try {
        const ovl::fs::VolumeSource volume(image, 0, size, ovl::fs::iso9660::kOutsideVolume);
        if (ovl::fs::iso9660::probeIso9660(volume).empty()) return 0;
        check.probed();
        ovl::fs::iso9660::Iso9660Reader reader(image, {1, 0, size, "ISO 9660"});
        check.opened();
        ovl::fuzz::walkVolume(reader, size, true);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
