// The APFS reader on arbitrary containers: the input is the whole image, opened as one APFS
// volume, its volumes and folders listed from the container root, every file mapped (inline
// compressed files decoded on the way), the chunks of files compressed in their resource fork
// decoded as extraction asks for them, and its allocation map built.
//
// The smallest container mkapfs makes is 128 MiB, far past the fuzzer's input length, so the
// seeds are containers cut to the blocks they use. An input whose block 0 declares more blocks
// than it holds is taken as the container's head: the image is the input padded with zeros up to
// that length (at most 8 MiB), since blocks that are never written read as zeros anyway.
//
// Seeds: corpus/apfs_reader_fuzz/mkapfs-compacted.img, made by tools/make_apfs_fuzz_seed.py: a
//   container of mkapfs -L Seed with its objects moved into its first blocks and cut to them
//   (20 blocks, which its superblocks and space manager declare, so the program itself takes it
//   for APFS); corpus/apfs_reader_fuzz/mkapfs-files-compacted.img, made with --files: the same
//   (55 blocks) with a folder, a plain file and files compressed inline and in their resource
//   fork. tests/fs/apfs/apfs_fuzz_seed_test.cpp holds them to that.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/apfs/apfs_reader.h"
#include "reader_fuzz_support.h"
#include "test_support/memory_image_source.h"

namespace {

constexpr std::uint64_t kMaxImageBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{16} << 20;

// Decodes the decoder segments below `directory` as extraction would, within a byte budget;
// every decode must return exactly what was asked or throw.
void decodeBelow(ovl::fs::apfs::ApfsReader& reader, const ovl::fs::ImageFile& directory, int depth,
                 std::uint64_t& budget) {
    std::vector<ovl::fs::ImageFile> entries;
    try {
        entries = reader.list(directory);
    } catch (const ovl::ToolError&) {
        return;
    }
    for (const auto& entry : entries) {
        if (entry.directory) {
            if (depth < ovl::fuzz::kMaxWalkDepth) decodeBelow(reader, entry, depth + 1, budget);
            continue;
        }
        try {
            for (const auto& segment : reader.layout(entry).segments) {
                if (!segment.decoder) continue;
                for (std::uint64_t at = 0; at < segment.length && budget > 0; at += kPiece) {
                    const std::uint64_t n = std::min(kPiece, segment.length - at);
                    if (segment.decoder->decode(at, n).size() != n) __builtin_trap();
                    budget -= std::min(budget, n);
                }
            }
        } catch (const ovl::ToolError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::fuzz::SeedCheck check;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 48) {
        const std::uint64_t blockSize = ovl::core::loadLe32(data + 36);
        const std::uint64_t blocks = ovl::core::loadLe64(data + 40);
        if (blockSize <= 65536 && blocks <= kMaxImageBytes / 4096 && blockSize * blocks > size &&
            blockSize * blocks <= kMaxImageBytes) {
            bytes.resize(blockSize * blocks);
        }
    }
    size = bytes.size();
    ovl::test::MemoryImageSource image(std::move(bytes));
    if (ovl::fs::apfs::probeApfs(ovl::fs::VolumeSource(image, 0, size, ovl::fs::apfs::kOutsideVolume)).empty())
        return 0;
    check.probed();
    try {
        ovl::fs::apfs::ApfsReader reader(image, {1, 0, size, "APFS"});
        check.opened();
        reader.browseNote();
        // Layouts need not reach the size (a missing tail, inline bytes): not checked here.
        ovl::fuzz::walkVolume(reader, size, false);
        std::uint64_t budget = kMaxDecodedBytes;
        decodeBelow(reader, reader.resolve(""), 0, budget);
    } catch (const ovl::ToolError& e) {
        check.failed(e);
    }
    return 0;
}
