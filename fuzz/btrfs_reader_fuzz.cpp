// The Btrfs reader on arbitrary volumes: the input is placed after 64 KiB of zeros (the part of
// a Btrfs volume nothing uses), so that it starts with the superblock, then opened as one Btrfs
// volume, walked folder by folder with every file mapped, and its allocation map built.
//
// Every 4 KiB block of the input is signed with CRC-32C before the reader sees it, so that
// mutations reach the superblock checks, the chunk map, the tree blocks and the items rather
// than stopping at a checksum.
//
// Seed: corpus/btrfs_reader_fuzz/compressed-kernel-packed.bin (tools/make_btrfs_fuzz_seed.py), a
//   volume of 4 KiB nodes the kernel wrote with zlib- and zstd-compressed files, a compressed
//   inline file, a folder and a symbolic link, its chunks' used heads packed behind the
//   superblock (160 KiB from the superblock on).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/byte_order.h"
#include "core/crc32c.h"
#include "fs/btrfs/btrfs_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::size_t kLead = 65536;
constexpr std::size_t kBlock = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    std::vector<std::uint8_t> volume(kLead + ((size + kBlock - 1) / kBlock) * kBlock, 0);
    std::copy(data, data + size, volume.begin() + kLead);
    for (std::size_t at = kLead; at + kBlock <= volume.size(); at += kBlock) {
        ovl::core::storeLe32(volume.data() + at, ovl::core::crc32c(volume.data() + at + 32, kBlock - 32));
    }
    ovl::test::MemoryImageSource image(std::move(volume));
    try {
        const ovl::fs::VolumeSource volume(image, 0, image.size(), ovl::fs::btrfs::kOutsideVolume);
        if (ovl::fs::btrfs::probeBtrfs(volume).empty()) return 0;
        check.probed();
        ovl::fs::btrfs::BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
        check.opened();
        ovl::fuzz::walkVolume(reader, image.size());
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
