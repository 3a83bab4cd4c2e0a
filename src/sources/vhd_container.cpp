/*
 * Opens a VHD image by checking its structure and then serves reads by logical offset. The
 * constructor validates the trailing footer and sets logicalSize_ first, because both the fixed
 * layout check and openDynamic depend on it. For a dynamic disk openDynamic fills blockSize_,
 * bitmapBytes_ and bat_, and readPayload uses them to turn a logical offset into a place in the
 * file. readPayload also updates a one-block bitmap cache, so calls on the same object share
 * changing state.
 */
#include "sources/vhd_container.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"
#include "sources/file_ranges.h"
#include "sources/vhd_footer.h"

namespace ovl::sources {
namespace {

constexpr std::uint32_t kUnallocated = 0xFFFFFFFF;
constexpr std::uint64_t kMaxLogicalSize = 2199023255552;  // 2 TiB
constexpr std::uint32_t kMaxBlockSize = 268435456;        // 256 MiB
constexpr std::uint32_t kMaxTableEntries = 4194304;       // a 16 MiB table
constexpr std::uint32_t kVersion = 0x00010000;

bool allBytesAre(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
    return std::all_of(p, p + n, [value](std::uint8_t b) { return b == value; });
}

// Rounds up to whole sectors: 1 becomes 512, while 0 and 512 stay as they are.
std::uint64_t roundUp512(std::uint64_t n) { return (n + 511) / 512 * 512; }

}  // namespace

Vhd::Vhd(ContainerFile file) : Container(std::move(file)) {
    const auto fileSize = static_cast<std::uint64_t>(file_.size());
    // The size is tested first because fileSize - 512 would wrap around for a shorter file.
    requireContainer(fileSize >= 512, "VHD footer missing");
    const std::vector<std::uint8_t> footer = file_.readExact(fileSize - 512, 512);
    requireContainer(std::memcmp(footer.data(), "conectix", 8) == 0, "VHD footer signature missing");
    requireContainer(vhdChecksum(footer.data(), footer.size(), 64) == core::loadBe32(&footer[64]),
                     "VHD metadata checksum mismatch");
    requireContainer(core::loadBe32(&footer[12]) == kVersion, "unsupported VHD version");
    requireContainer(core::loadBe32(&footer[8]) <= 3, "unsupported VHD feature flags");
    const std::uint64_t currentSize = core::loadBe64(&footer[48]);
    requireContainer(currentSize != 0 && currentSize % 512 == 0 && currentSize <= kMaxLogicalSize,
                     "invalid VHD logical size");
    logicalSize_ = currentSize;

    const std::uint32_t diskType = core::loadBe32(&footer[60]);
    if (diskType == 2) {
        // A fixed disk has no dynamic header, so its data offset is all ones, and the file is
        // exactly the disk plus one footer. Logical offsets then equal file offsets, which is why
        // readPayload can pass them on unchanged.
        requireContainer(allBytesAre(&footer[16], 8, 0xFF) && fileSize == logicalSize_ + 512,
                         "invalid fixed VHD layout");
        isFixed_ = true;
        return;
    }
    requireContainer(diskType == 3,
                     "only fixed and dynamic VHD supported; parent/differencing disks must be flattened first");
    openDynamic(footer);
}

void Vhd::openDynamic(const std::vector<std::uint8_t>& footer) {
    const auto fileSize = static_cast<std::uint64_t>(file_.size());
    requireContainer(file_.readExact(0, 512) == footer, "VHD leading and trailing footers disagree");
    const std::uint64_t headerOffset = core::loadBe64(&footer[16]);
    requireContainer(headerOffset >= 512 && headerOffset % 512 == 0, "invalid VHD dynamic header offset");

    const std::vector<std::uint8_t> header = file_.readExact(headerOffset, 1024);
    requireContainer(std::memcmp(header.data(), "cxsparse", 8) == 0, "VHD dynamic header signature missing");
    requireContainer(vhdChecksum(header.data(), header.size(), 36) == core::loadBe32(&header[36]),
                     "VHD metadata checksum mismatch");
    requireContainer(allBytesAre(&header[8], 8, 0xFF) && core::loadBe32(&header[24]) == kVersion,
                     "unsupported VHD dynamic header");
    requireContainer(allBytesAre(&header[40], 16, 0), "VHD parent identity not supported");

    blockSize_ = core::loadBe32(&header[32]);
    // A power of two has a single bit set, so ANDing it with itself minus one gives zero. With the
    // minimum of 512 this also makes each block a whole number of sectors.
    requireContainer(blockSize_ >= 512 && blockSize_ <= kMaxBlockSize && (blockSize_ & (blockSize_ - 1)) == 0,
                     "unsupported VHD block size");
    // Rounds up so that a partial last block counts: 5 MiB in 2 MiB blocks gives 3.
    const std::uint64_t blocks = (logicalSize_ + blockSize_ - 1) / blockSize_;
    const std::uint32_t maxEntries = core::loadBe32(&header[28]);
    requireContainer(maxEntries >= blocks && maxEntries <= kMaxTableEntries,
                     "VHD BAT exceeds 16 MiB budget or omits logical blocks");
    const std::uint64_t tableOffset = core::loadBe64(&header[16]);
    requireContainer(tableOffset % 512 == 0, "unaligned VHD BAT");
    const std::uint64_t tableBytes = std::uint64_t(maxEntries) * 4;
    const std::vector<std::uint8_t> table = file_.readExact(tableOffset, tableBytes);

    // One bit per sector, padded to whole sectors. A 2 MiB block has 4096 sectors, so 512 bytes of
    // bitmap; a 512-byte block needs one byte, which also takes up 512.
    bitmapBytes_ = static_cast<std::uint32_t>(roundUp512((blockSize_ / 512 + 7) / 8));

    // Ranges are start and end, the end excluded: leading footer, dynamic header, padded table and
    // trailing footer. Allocated blocks join them below.
    std::vector<FileRange> ranges = {{0, 512},
                                     {headerOffset, headerOffset + 1024},
                                     {tableOffset, tableOffset + roundUp512(tableBytes)},
                                     {fileSize - 512, fileSize}};
    const std::uint64_t span = std::uint64_t(bitmapBytes_) + blockSize_;
    bat_.reserve(static_cast<std::size_t>(blocks));
    for (std::uint32_t i = 0; i < maxEntries; ++i) {
        const std::uint32_t entry = core::loadBe32(&table[std::size_t(i) * 4]);
        // Entries beyond the logical size are not kept, but an allocated one still has to pass the
        // bounds and overlap checks.
        if (i < blocks) bat_.push_back(entry);
        if (entry == kUnallocated) continue;
        const std::uint64_t offset = std::uint64_t(entry) * 512;
        // Comparing the remaining bytes, after offset is known not to pass the end, keeps the
        // subtraction from wrapping.
        requireContainer(offset <= fileSize && fileSize - offset >= span, "VHD payload exceeds file");
        ranges.push_back({offset, offset + span});
    }
    requireContainer(!rangesOverlap(ranges), "VHD metadata or payload ranges overlap");
    isFixed_ = false;
}

// The range must lie within logicalSize_, since bat_ is indexed without a check. On a dynamic disk
// offset and length must also be multiples of 512, because unwritten data is cleared in whole
// sectors.
void Vhd::readPayload(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    if (isFixed_) {
        file_.readInto(offset, buffer, length);
        return;
    }
    while (length > 0) {
        const std::uint64_t block = offset / blockSize_;
        const std::uint64_t within = offset % blockSize_;
        // Stops at the block's end. With 2 MiB blocks, 1024 bytes from offset 2096640 are read as
        // 512 from block 0 and 512 from block 1.
        const std::uint64_t n = std::min<std::uint64_t>(blockSize_ - within, length);
        const std::uint32_t entry = bat_[static_cast<std::size_t>(block)];
        if (entry == kUnallocated) {
            std::memset(buffer, 0, static_cast<std::size_t>(n));
        } else {
            const std::uint64_t blockStart = std::uint64_t(entry) * 512;
            // The initial -1 matches no block, so the first allocated block loads its bitmap. The
            // number is stored after the read, so a read that throws leaves the old number and
            // bitmap together.
            if (cachedBlock_ != static_cast<std::int64_t>(block)) {
                cachedBitmap_ = file_.readExact(blockStart, bitmapBytes_);
                cachedBlock_ = static_cast<std::int64_t>(block);
            }
            file_.readInto(blockStart + bitmapBytes_ + within, buffer, n);
            // A sector whose bitmap bit is clear was never written: it reads as zeros.
            for (std::uint64_t done = 0; done < n; done += 512) {
                const std::uint64_t sector = (within + done) / 512;
                // The highest bit of each byte is its first sector: sector 10 is tested in byte 1
                // with mask 0x20.
                if ((cachedBitmap_[static_cast<std::size_t>(sector / 8)] & (0x80u >> (sector % 8))) == 0) {
                    std::memset(buffer + done, 0, 512);
                }
            }
        }
        offset += n;
        buffer += n;
        length -= n;
    }
}

}  // namespace ovl::sources
