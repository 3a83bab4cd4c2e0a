// The ext reader on arbitrary volumes: the input is the whole image, opened as one ext volume,
// walked folder by folder with every file mapped, and its allocation map built.
//
// Seed: corpus/ext_reader_fuzz/ext4-mke2fs.img, a 64 KiB volume made with
//   truncate -s 64K; mke2fs -t ext4 -b 1024 -N 16 -O ^has_journal,^resize_inode -d TREE, TREE
//   holding folder/a.txt (7 bytes), b.bin (1500 bytes) and a symbolic link.
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "fs/ext/ext_reader.h"
#include "test_support/memory_image_source.h"

namespace {

// Bounds the walk so that one input stays quick; the reader's own budgets bound each call.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxEntries = 2000;

// What every caller relies on: segments in file order and inside the image, gaps inside the file.
void checkLayout(const ovl::image::ImageFile& file, const ovl::image::FileLayout& layout, std::uint64_t imageSize) {
    std::uint64_t position = 0;
    for (const auto& s : layout.segments) {
        if (s.fileOffset != position || s.imageOffset > imageSize || s.length > imageSize - s.imageOffset) {
            __builtin_trap();
        }
        position += s.length;
    }
    if (position > file.size) __builtin_trap();
    for (const ovl::BadRegion& gap : layout.gaps) {
        if (gap.offset > file.size || gap.length > file.size - gap.offset) __builtin_trap();
    }
}

void walk(ovl::fs::ext::ExtReader& reader, const ovl::image::ImageFile& directory, int depth, std::size_t& seen,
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
        if (!entry.unsupportedReason.empty()) continue;
        try {
            checkLayout(entry, reader.layout(entry), imageSize);
        } catch (const ovl::ToolError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::test::MemoryImageSource image(std::vector<std::uint8_t>(data, data + size));
    try {
        if (ovl::fs::ext::probeExt(image, 0, size).empty()) return 0;
        ovl::fs::ext::ExtReader reader(image, {1, 0, size, "ext2/3/4"});
        std::size_t seen = 0;
        walk(reader, reader.resolve(""), 0, seen, size);
        for (const ovl::BadRegion& range : reader.allocatedRanges()) {
            if (range.offset > size || range.length > size - range.offset) __builtin_trap();
        }
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
