// The XFS reader on arbitrary volumes: the input is the start of the image, opened as one XFS
// volume, walked folder by folder with every file mapped, and its allocation map built. XFS
// volumes are at least 16 MiB, mostly empty: the image is the input followed by zeros up to the
// size the superblock states (at most 16 MiB), so that seeds stay small. The zeros are served,
// not stored, so that each run stays quick.
//
// Seed: corpus/xfs_reader_fuzz/xfs-v5-mkfs.img, the first 64 KiB of a 16 MiB volume made with
//   mkfs.xfs -b size=1024 -d agcount=1 -l logdev=LOG -p PROTO (external log: no log blocks in
//   the volume), PROTO holding folder/a.txt (6 bytes), b.bin (1500 bytes), a symbolic link and
//   a folder of 40 empty files (a block directory).
#include <algorithm>
#include <cstdint>

#include "core/byte_order.h"
#include "fs/xfs/xfs_reader.h"
#include "image/image_source.h"
#include "reader_fuzz_support.h"

namespace {

constexpr std::uint64_t kMaxImage = std::uint64_t{16} << 20;

// The input's bytes, then zeros up to `length`.
class ZeroExtendedSource final : public ovl::image::ImageSource {
public:
    ZeroExtendedSource(const std::uint8_t* data, std::size_t size, std::uint64_t length)
        : ImageSource(length, {}), data_(data), size_(size) {}

    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        std::fill_n(destination, length, std::uint8_t{0});
        if (offset < size_) std::copy_n(data_ + offset, std::min<std::uint64_t>(length, size_ - offset), destination);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    std::uint64_t length = size;
    if (size >= 16) {
        const std::uint64_t stated = std::uint64_t{ovl::core::loadBe32(data + 4)} * ovl::core::loadBe64(data + 8);
        if (stated > size && stated <= kMaxImage) length = stated;
    }
    ZeroExtendedSource image(data, size, length);
    try {
        if (ovl::fs::xfs::probeXfs(ovl::fs::VolumeSource(image, 0, length, ovl::fs::xfs::kOutsideVolume)).empty())
            return 0;
        check.probed();
        ovl::fs::xfs::XfsReader reader(image, {1, 0, length, "XFS"});
        check.opened();
        ovl::fuzz::walkVolume(reader, length);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
