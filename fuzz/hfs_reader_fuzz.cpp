// The HFS reader on arbitrary volumes: the input is the whole image, opened as one HFS, HFS+ or
// HFSX volume, walked folder by folder with every file and resource fork mapped, and its
// allocation map built.
//
// The smallest volume hformat makes is 800 KiB, past the fuzzer's input length, so the input is
// the volume's head: the image is the input padded with zeros up to the end of the allocation
// area its header declares (at most 8 MiB); a fresh volume's tail is zeros but for the spare
// master directory block, which the reader does not read.
//
// Seed: corpus/hfs_reader_fuzz/hfs-hformat.img, the first 18,432 bytes of an 800 KiB volume made
//   with hformat -l Seed; then hmkdir :folder, hcopy -r of an 8-byte folder:a.txt, a 1500-byte
//   b.bin and four 8-byte files f1 to f4. Everything past them is zero.
// corpus/hfs_reader_fuzz/hfsplus-xorriso.img and hfsx-xorriso.img (tools/make_hfs_fuzz_seeds.py):
//   the whole 24 KiB HFS+ volume of an xorriso hybrid with a file, a folder and a symbolic link,
//   and the same volume marked as HFSX.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/hfs/hfs_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::uint64_t kMaxImageBytes = std::uint64_t{8} << 20;

// The volume length the header at 1024 declares, or 0.
std::uint64_t declaredLength(const std::uint8_t* h) {
    const std::uint16_t signature = ovl::core::loadBe16(h);
    if (signature == 0x4244) {
        return std::uint64_t{ovl::core::loadBe16(h + 28)} * 512 +
               std::uint64_t{ovl::core::loadBe32(h + 20)} * ovl::core::loadBe16(h + 18);
    }
    if (signature == 0x482B || signature == 0x4858)
        return std::uint64_t{ovl::core::loadBe32(h + 40)} * ovl::core::loadBe32(h + 44);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 1536) {
        const std::uint64_t declared = declaredLength(data + 1024);
        if (declared > size && declared <= kMaxImageBytes) bytes.resize(declared);
    }
    size = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    try {
        if (ovl::fs::hfs::probeHfs(ovl::fs::VolumeSource(image, 0, size, ovl::fs::hfs::kOutsideVolume)).empty())
            return 0;
        check.probed();
        ovl::fs::hfs::HfsReader reader(image, {1, 0, size, "HFS"});
        check.opened();
        ovl::fuzz::walkVolume(reader, size, true);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
