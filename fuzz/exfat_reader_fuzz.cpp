// The exFAT reader on arbitrary volumes: the input is the whole image, opened as one exFAT
// volume, walked folder by folder with every file mapped, and its allocation map built.
//
// The smallest volume mkfs.exfat makes is 4 MiB, past the fuzzer's input length, so the input is
// the volume's head: the image is the input padded with zeros up to the length its boot sector
// declares (at most 8 MiB), and a volume's unused tail is zeros anyway.
//
// Seed: corpus/exfat_reader_fuzz/exfat-fuse-512.img, the first 64 KiB of a 4 MiB volume made with
//   truncate -s 4M; mkfs.exfat -c 512 -b 512 -L SEED; then through exfat-fuse: mkdir folder, a
//   7-byte folder/small.txt, a 1500-byte big.bin, and a.bin and b.bin appended 512 bytes in turn
//   twice (fragmented). Everything past 57,344 bytes is zero.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/exfat/exfat_reader.h"
#include "test_support/memory_image_source.h"

namespace {

// Bounds the walk so that one input stays quick; the reader's own budgets bound each call.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxEntries = 2000;
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{8} << 20;

// What every caller relies on: segments in file order, placed ones inside the image, covering
// exactly the file, gaps inside the file.
void checkLayout(const ovl::image::ImageFile& file, const ovl::image::FileLayout& layout, std::uint64_t imageSize) {
    std::uint64_t position = 0;
    for (const auto& s : layout.segments) {
        if (s.fileOffset != position) __builtin_trap();
        if (!s.sparse && !s.missing && (s.imageOffset > imageSize || s.length > imageSize - s.imageOffset)) {
            __builtin_trap();
        }
        position += s.length;
    }
    if (position != file.size) __builtin_trap();
    for (const ovl::BadRegion& gap : layout.gaps) {
        if (gap.offset > file.size || gap.length > file.size - gap.offset) __builtin_trap();
    }
}

void walk(ovl::fs::exfat::ExfatReader& reader, const ovl::image::ImageFile& directory, int depth, std::size_t& seen,
          std::uint64_t imageSize) {
    std::vector<ovl::image::ImageFile> entries;
    try {
        entries = reader.list(directory);
    } catch (const ovl::ToolError&) {
        return;
    }
    for (const auto& entry : entries) {
        if (++seen > kMaxEntries) return;
        const std::string prefix = directory.path.empty() ? "" : directory.path + "/";
        if (entry.path.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
        if (entry.directory) {
            if (depth < kMaxDepth) walk(reader, entry, depth + 1, seen, imageSize);
            continue;
        }
        checkLayout(entry, reader.layout(entry), imageSize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 512) {
        const std::uint64_t declared = ovl::loadLe64(data + 72) << std::min<std::uint8_t>(data[108], 12);
        if (declared > size && declared <= kMaxImageBytes) bytes.resize(declared);
    }
    size = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    if (ovl::fs::exfat::probeExfat(image, 0, size).empty()) return 0;
    try {
        ovl::fs::exfat::ExfatReader reader(image, {1, 0, size, "exFAT"});
        std::size_t seen = 0;
        walk(reader, reader.resolve(""), 0, seen, size);
        for (const ovl::BadRegion& range : reader.allocatedRanges()) {
            if (range.offset > size || range.length > size - range.offset) __builtin_trap();
        }
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
