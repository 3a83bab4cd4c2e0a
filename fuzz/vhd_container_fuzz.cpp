// The VHD reader on arbitrary files, and on small fixed and dynamic disks changed by the input.
#include <cstdint>
#include <filesystem>

#include "base/tool_error.h"
#include "container_fuzz_support.h"
#include "sources/container_detection.h"

namespace {

using namespace ovl::fuzz;

constexpr std::uint64_t kBlock = 65536;
constexpr std::uint64_t kDynamicSize = 4 * kBlock + 1024;  // five blocks, the last partial
constexpr std::uint64_t kFixedSize = 8192;

// Stores the ones' complement of the byte sum, big-endian. The four bytes at `at` are left out of
// the sum, so a stale checksum there does not matter and the field can be recomputed in place.
void vhdChecksum(Bytes& b, std::size_t size, std::size_t at) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i < at || i >= at + 4) sum += b[i];
    }
    putBe32(b, at, ~sum);
}

Bytes footer(std::uint64_t logicalSize, std::uint32_t diskType, std::uint64_t dataOffset) {
    Bytes f(512, 0);
    std::memcpy(f.data(), "conectix", 8);
    putBe32(f, 8, 2);
    putBe32(f, 12, 0x00010000);
    putBe64(f, 16, dataOffset);
    putBe64(f, 40, logicalSize);
    putBe64(f, 48, logicalSize);
    putBe32(f, 60, diskType);
    vhdChecksum(f, 512, 64);
    return f;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

// Pieces: 0 leading footer, 1 dynamic header, 2 BAT, 3 and 4 two blocks (bitmap and data),
// 5 trailing footer.
FileImage dynamicDisk() {
    // A stored block is a 512-byte sector bitmap and its data, 66048 bytes, so the file takes 2048
    // + 132096 + 512 = 134656.
    const std::uint64_t span = 512 + kBlock;
    const std::uint64_t fileSize = 2048 + 2 * span + 512;
    Bytes foot = footer(kDynamicSize, 3, 512);
    Bytes header(1024, 0);
    std::memcpy(header.data(), "cxsparse", 8);
    putBe64(header, 8, ~std::uint64_t(0));
    putBe64(header, 16, 1536);
    putBe32(header, 24, 0x00010000);
    putBe32(header, 28, 5);
    putBe32(header, 32, static_cast<std::uint32_t>(kBlock));
    vhdChecksum(header, 1024, 36);
    // Entries left at 0xFFFFFFFF are unallocated blocks. The others are sector numbers: block 0 at
    // 4 (byte 2048), block 2 at 68096 / 512 = 133.
    Bytes bat(512, 0xFF);
    putBe32(bat, 0, 4);
    putBe32(bat, 8, static_cast<std::uint32_t>((2048 + span) / 512));
    Bytes block0 = pattern(span, 1), block2 = pattern(span, 2);
    std::fill_n(block0.begin(), 512, 0);
    // Sixteen bytes give 128 bits, one per 512-byte sector of the block; 0xF7 clears one bit in
    // eight.
    std::fill_n(block0.begin(), 16, 0xF7);  // all sectors but some
    std::fill_n(block2.begin(), 512, 0);
    block2[0] = 0x81;
    return {fileSize,
            {{0, foot}, {512, header}, {1536, bat}, {2048, block0}, {2048 + span, block2}, {fileSize - 512, foot}}};
}

FileImage fixedDisk() {
    return {kFixedSize + 512, {{0, pattern(kFixedSize, 3)}, {kFixedSize, footer(kFixedSize, 2, ~std::uint64_t(0))}}};
}

// The trailing footer is resealed and, on a dynamic disk (six pieces, against two for a fixed
// one), copied over the leading footer. Edits to the leading copy are therefore lost, and the two
// always agree.
void repair(FileImage& image) {
    Bytes& trailing = image.pieces.back().bytes;
    vhdChecksum(trailing, 512, 64);
    if (image.pieces.size() > 2) {
        vhdChecksum(image.pieces[1].bytes, 1024, 36);
        image.pieces[0].bytes = trailing;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path path = scratchFolder() / "input.vhd";
    // An even first byte means the rest is the file itself; a remainder of 1 modulo 4 picks the
    // dynamic disk, 3 the fixed one.
    if (size == 0 || data[0] % 2 == 0) {
        writeBytes(path, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    } else {
        FileImage image = data[0] % 4 == 1 ? dynamicDisk() : fixedDisk();
        // Without flag bit 0 the checksums stay as the edits left them, so mismatches reach the
        // reader too.
        if (applyEdits(image, data, size) & 1) repair(image);
        writeImage(path, image);
    }
    try {
        auto container = ovl::sources::openImageContainer(path, false);
        if (container) exercise(*container);
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
