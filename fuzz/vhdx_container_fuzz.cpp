// The VHDX reader on arbitrary files, and on a small valid disk changed by the input.
#include <cstdint>
#include <filesystem>

#include "base/tool_error.h"
#include "container_fuzz_support.h"
#include "core/crc32c.h"
#include "sources/container_detection.h"

namespace {

using namespace ovl::fuzz;

constexpr std::uint64_t kMiB = 1048576;

// The digits go in as they lie in the file, with no swapping of GUID fields: "c2" becomes 12 << 4
// | 2, or 0xc2. `hex` must hold 32 digits, letters in lower case, since nibble() counts from 'a'.
void guid(Bytes& b, std::size_t at, const char* hex) {
    for (std::size_t i = 0; i < 16; ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        b[at + i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
}

// The sum covers the whole buffer, its own field at 4 counted as zero, so that field is cleared
// first.
void vhdxChecksum(Bytes& b) {
    putLe32(b, 4, 0);
    putLe32(b, 4, ovl::core::crc32c(b.data(), b.size()));
}

// Of two valid headers a VHDX reader takes the one with the higher sequence number, here the
// second.
Bytes header(std::uint64_t sequence) {
    Bytes h(4096, 0);
    std::memcpy(h.data(), "head", 4);
    putLe64(h, 8, sequence);
    putLe16(h, 66, 1);
    vhdxChecksum(h);
    return h;
}

Bytes regionTable() {
    Bytes t(65536, 0);
    std::memcpy(t.data(), "regi", 4);
    putLe32(t, 8, 2);
    guid(t, 16, "6677c22d23f600429d64115e9bfd4a08");  // BAT
    putLe64(t, 32, kMiB);
    putLe32(t, 40, static_cast<std::uint32_t>(kMiB));
    guid(t, 48, "06a27c8b90479a4bb8fe575f050f886e");  // metadata
    putLe64(t, 64, 2 * kMiB);
    putLe32(t, 72, static_cast<std::uint32_t>(kMiB));
    vhdxChecksum(t);
    return t;
}

// Pieces: 0 identifier, 1 and 2 headers, 3 and 4 region tables, 5 BAT, 6 metadata table,
// 7 metadata values, 8 the start of the one present block. A disk of 2 MiB in 1 MiB blocks.
FileImage disk() {
    Bytes id(8);
    std::memcpy(id.data(), "vhdxfile", 8);
    Bytes bat(64, 0);
    // The offset is a whole number of MiB, which leaves the low bits free for the block's state: 3
    // MiB | 6 is 0x300006. The second entry has a state and no offset.
    putLe64(bat, 0, 3 * kMiB | 6);
    putLe64(bat, 8, 2);
    Bytes table(512, 0);
    std::memcpy(table.data(), "metadata", 8);
    putLe16(table, 10, 5);
    const char* items[5] = {"3767a1ca36fa434db3b633f0aa44e76b", "2442a52f1bcd7648b2115dbed83bf4b8",
                            "1dbf41816fa90947ba47f233a8faab5f", "c748a3cd5d4471449cc9e9885251c556",
                            "ab12cabee6b2234593efc309e000c746"};
    // Counted from the start of the metadata region at 2 MiB: 65544 is byte 8 of `values`, and the
    // last item takes its bytes 24 to 39.
    const std::uint32_t offsets[5] = {65536, 65544, 65552, 65556, 65560};
    const std::uint32_t lengths[5] = {8, 8, 4, 4, 16};
    for (std::size_t i = 0; i < 5; ++i) {
        guid(table, 32 + 32 * i, items[i]);
        putLe32(table, 48 + 32 * i, offsets[i]);
        putLe32(table, 52 + 32 * i, lengths[i]);
        putLe32(table, 56 + 32 * i, i == 0 ? 4 : 6);
    }
    Bytes values(64, 0);
    putLe32(values, 0, static_cast<std::uint32_t>(kMiB));
    putLe64(values, 8, 2 * kMiB);
    putLe32(values, 16, 512);
    putLe32(values, 20, 4096);
    Bytes data(4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    return {4 * kMiB,
            {{0, id},
             {65536, header(1)},
             {131072, header(2)},
             {196608, regionTable()},
             {262144, regionTable()},
             {kMiB, bat},
             {2 * kMiB, table},
             {2 * kMiB + 65536, values},
             {3 * kMiB, data}}};
}

// Goes by the order of the pieces in disk(): 1 to 4 are the ones that carry a checksum. Without
// this, an edit there would leave a stale sum.
void repair(FileImage& image) {
    for (std::size_t i = 1; i <= 4; ++i) vhdxChecksum(image.pieces[i].bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path path = scratchFolder() / "input.vhdx";
    // An even first byte gives the rest as the file; an empty input gives an empty file.
    if (size == 0 || data[0] % 2 == 0) {
        writeBytes(path, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    } else {
        FileImage image = disk();
        if (applyEdits(image, data, size) & 1) repair(image);
        writeImage(path, image);
    }
    // A ToolError is the reader's ordinary refusal; any other exception escapes and ends the run
    // as a finding.
    try {
        auto container = ovl::sources::openImageContainer(path, false);
        if (container) exercise(*container);
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
