// Volume discovery and the partition-map parsers on arbitrary images, and on small valid MBR
// (with an EBR chain), GPT and Apple maps changed by the input.
//
// Input: byte 0 chooses the form (bits 0-1: 0 the rest is the image, 1 MBR, 2 GPT, 3 Apple) and
// the recorded sector size (bits 2-3: 512, 2048, 4096, or the unsupported 1024); then, for a
// template, the edits of container_fuzz_support.h (flag bit 0: the GPT's CRCs are repaired).
#include <cstdint>
#include <cstring>

#include "base/tool_error.h"
#include "container_fuzz_support.h"
#include "core/crc32.h"
#include "files/volume_discovery.h"
#include "test_support/memory_image_source.h"
#include "volumes/partition_maps.h"

namespace {

using namespace ovl::fuzz;

constexpr std::size_t kSector = 512;
constexpr std::uint32_t kSectorSizes[] = {512, 2048, 4096, 1024};

Bytes bootRecord() {
    Bytes b(kSector, 0);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

void putEntry(Bytes& record, int index, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    const std::size_t at = 446 + 16 * static_cast<std::size_t>(index);
    record[at + 4] = type;
    putLe32(record, at + 8, first);
    putLe32(record, at + 12, count);
}

// A primary partition and an extended one with two logical partitions.
FileImage mbrDisk() {
    Bytes mbr = bootRecord(), first = bootRecord(), second = bootRecord();
    putEntry(mbr, 0, 0x83, 2, 8);
    putEntry(mbr, 1, 0x05, 16, 100);
    putEntry(first, 0, 0x07, 2, 10);
    putEntry(first, 1, 0x05, 40, 20);
    putEntry(second, 0, 0x83, 2, 10);
    return {128 * kSector, {{0, mbr}, {16 * kSector, first}, {56 * kSector, second}}};
}

// A protective MBR, a header and four entries, two of them in use.
FileImage gptDisk() {
    Bytes mbr = bootRecord();
    putEntry(mbr, 0, 0xEE, 1, 127);
    Bytes header(kSector, 0);
    std::memcpy(header.data(), "EFI PART", 8);
    putLe32(header, 8, 0x00010000);
    putLe32(header, 12, 92);
    putLe64(header, 24, 1);
    putLe64(header, 32, 127);
    putLe64(header, 40, 3);
    putLe64(header, 48, 120);
    putLe64(header, 72, 2);
    putLe32(header, 80, 4);
    putLe32(header, 84, 128);
    Bytes entries(4 * 128, 0);
    for (int i = 0; i < 2; ++i) {
        const std::size_t at = 128 * static_cast<std::size_t>(i);
        std::memset(entries.data() + at, 0xA0 + i, 16);
        putLe64(entries, at + 32, 10 + 30 * static_cast<std::uint64_t>(i));
        putLe64(entries, at + 40, 29 + 30 * static_cast<std::uint64_t>(i));
    }
    return {128 * kSector, {{0, mbr}, {kSector, header}, {2 * kSector, entries}}};
}

void resealGpt(FileImage& disk) {
    Bytes& header = disk.pieces[1].bytes;
    const Bytes& entries = disk.pieces[2].bytes;
    putLe32(header, 88, ovl::core::crc32Update(entries.data(), entries.size(), 0));
    putLe32(header, 16, 0);
    const std::uint32_t size = std::min<std::uint32_t>(getLe32(header, 12), kSector);
    putLe32(header, 16, ovl::core::crc32Update(header.data(), size, 0));
}

Bytes appleEntry(std::uint32_t count, std::uint32_t first, std::uint32_t blocks, const char* type) {
    Bytes e(kSector, 0);
    e[0] = 'P';
    e[1] = 'M';
    putBe32(e, 4, count);
    putBe32(e, 8, first);
    putBe32(e, 12, blocks);
    std::memcpy(e.data() + 48, type, std::strlen(type));
    return e;
}

// A driver descriptor and three map entries: the map, a data partition and free space.
FileImage appleDisk() {
    Bytes descriptor(kSector, 0);
    descriptor[0] = 'E';
    descriptor[1] = 'R';
    descriptor[2] = 0x02;
    return {64 * kSector,
            {{0, descriptor},
             {kSector, appleEntry(3, 1, 3, "Apple_partition_map")},
             {2 * kSector, appleEntry(3, 10, 20, "Apple_HFS")},
             {3 * kSector, appleEntry(3, 40, 10, "Apple_Free")}}};
}

Bytes flatten(const FileImage& disk) {
    Bytes bytes(disk.size, 0);
    for (const Piece& p : disk.pieces) std::memcpy(bytes.data() + p.offset, p.bytes.data(), p.bytes.size());
    return bytes;
}

// What every caller relies on: at most 256 volumes, numbered from 1, inside the image; named
// when discovery found them, plain ranges when a map parser did.
void checkVolumes(const std::vector<ovl::volumes::ImageVolume>& volumes, std::uint64_t imageSize, bool named) {
    if (volumes.size() > 256) __builtin_trap();
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = volumes[i];
        if (v.number != static_cast<std::int32_t>(i + 1) || v.offset > imageSize || v.length > imageSize - v.offset ||
            v.filesystem.empty() == named) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t form = size > 0 ? data[0] : 0;
    const std::uint32_t sectorSize = kSectorSizes[(form >> 2) & 3];
    Bytes bytes;
    if (form % 4 == 0) {
        if (size > 0) bytes.assign(data + 1, data + size);
    } else {
        FileImage disk = form % 4 == 1 ? mbrDisk() : form % 4 == 2 ? gptDisk() : appleDisk();
        if ((applyEdits(disk, data, size) & 1) != 0 && form % 4 == 2) resealGpt(disk);
        bytes = flatten(disk);
    }
    ovl::test::MemoryImageSource image(bytes);
    try {
        checkVolumes(ovl::files::discoverImageVolumes(image, sectorSize), bytes.size(), true);
    } catch (const ovl::ToolError&) {
    }
    if (bytes.size() >= kSector) {
        try {
            checkVolumes(ovl::volumes::readPartitionMaps(image, sectorSize), bytes.size(), false);
        } catch (const ovl::ToolError&) {
        }
    }
    return 0;
}
