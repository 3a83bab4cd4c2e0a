// The E01 reader on arbitrary single- and two-segment sets, and on a small valid image changed
// by the input (stored, compressed and short chunks, a mirrored table, an acquisition error).
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/tool_error.h"
#include "container_fuzz_support.h"
#include "core/adler32.h"
#include "sources/container_detection.h"

namespace {

using namespace ovl::fuzz;

// Stores the Adler-32 of the given range little-endian at `at`. Nothing here checks bounds, so the
// caller must make sure that both the range and the four bytes at `at` lie inside `b`.
void adlerAt(Bytes& b, std::size_t from, std::size_t length, std::size_t at) {
    putLe32(b, at, ovl::core::adler32(b.data() + from, length));
}

// Appends a 76-byte descriptor followed by the data. Links are absolute file offsets taken from
// the current end of `file`, so sections must be appended in file order. `type` has to fit in the
// 16 bytes before the link.
void appendSection(Bytes& file, const char* type, const Bytes& data, bool terminal = false) {
    const std::size_t at = file.size();
    Bytes d(76, 0);
    std::memcpy(d.data(), type, std::strlen(type));
    // The terminal section links to itself with size 0. Any other section links just past its
    // data: the header at 13 with 16 bytes of data gives 13 + 76 + 16 = 105.
    putLe64(d, 16, terminal ? at : at + 76 + data.size());
    putLe64(d, 24, terminal ? 0 : 76 + data.size());
    // Must come after the type, link and size are set, since the sum covers them.
    adlerAt(d, 0, 72, 72);
    file.insert(file.end(), d.begin(), d.end());
    file.insert(file.end(), data.begin(), data.end());
}

Bytes storedChunk(std::size_t size, std::uint8_t seed) {
    Bytes c(size + 4);
    for (std::size_t i = 0; i < size; ++i) c[i] = static_cast<std::uint8_t>(i * 31 + seed);
    adlerAt(c, 0, size, size);
    return c;
}

// A zlib stream of one stored block.
Bytes compressedChunk(std::size_t size) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i / 3);
    // The stored block's length is 16 bits followed by its complement, so `size` may not exceed
    // 65535. 4096 gives 00 10 FF EF.
    Bytes z = {0x78,
               0x01,
               0x01,
               static_cast<std::uint8_t>(size),
               static_cast<std::uint8_t>(size >> 8),
               static_cast<std::uint8_t>(~size),
               static_cast<std::uint8_t>(~size >> 8)};
    z.insert(z.end(), plain.begin(), plain.end());
    // zlib keeps this Adler-32 big-endian, unlike the sums written by adlerAt.
    const std::uint32_t a = ovl::core::adler32(plain.data(), plain.size());
    for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<std::uint8_t>(a >> shift));
    return z;
}

// 20 sectors of 512 bytes in chunks of 8 sectors: stored, compressed, stored and short.
Bytes image() {
    Bytes file = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00, 1, 1, 0, 0, 0};
    appendSection(file, "header", Bytes(16, 'h'));
    Bytes volume(1052, 0);
    // Three chunks of 8 sectors hold at most 24, but the volume has 20, so the last chunk carries
    // 4 sectors, or 2048 bytes.
    putLe32(volume, 4, 3);
    putLe32(volume, 8, 8);
    putLe32(volume, 12, 512);
    putLe64(volume, 16, 20);
    for (std::size_t i = 0; i < 16; ++i) volume[64 + i] = static_cast<std::uint8_t>(i + 1);
    adlerAt(volume, 0, 1048, 1048);
    appendSection(file, "volume", volume);

    const Bytes c0 = storedChunk(4096, 1), c1 = compressedChunk(4096), c2 = storedChunk(2048, 2);
    Bytes sectors = c0;
    sectors.insert(sectors.end(), c1.begin(), c1.end());
    sectors.insert(sectors.end(), c2.begin(), c2.end());
    // Taken before the append, because the table's offsets count from the section's descriptor;
    // the first chunk is therefore at 76.
    const std::size_t base = file.size();
    appendSection(file, "sectors", sectors);

    Bytes table(24 + 12 + 4, 0);
    putLe32(table, 0, 3);
    putLe64(table, 8, base);
    adlerAt(table, 0, 20, 20);
    putLe32(table, 24, 76);
    // The top bit marks the chunk as compressed. Its offset is 76 + 4100 = 4176, as a stored chunk
    // of 4096 bytes carries a 4-byte checksum.
    putLe32(table, 28, static_cast<std::uint32_t>(76 + c0.size()) | 0x80000000u);
    putLe32(table, 32, static_cast<std::uint32_t>(76 + c0.size() + c1.size()));
    adlerAt(table, 24, 12, 36);
    appendSection(file, "table", table);
    appendSection(file, "table2", table);

    Bytes errors(520 + 8 + 4, 0);
    putLe32(errors, 0, 1);
    adlerAt(errors, 0, 516, 516);
    // The one entry names two sectors starting at sector 3.
    putLe32(errors, 520, 3);
    putLe32(errors, 524, 2);
    adlerAt(errors, 520, 8, 528);
    appendSection(file, "error2", errors);
    appendSection(file, "done", {}, true);
    return file;
}

// Repairs every checksum that the walk can find along the section links.
void repair(Bytes& b) {
    // The first descriptor follows the 13-byte file header that image() writes.
    std::size_t w = 13;
    for (int i = 0; i < 64 && w + 76 <= b.size(); ++i) {
        adlerAt(b, w, 72, w + 72);
        const std::string type(reinterpret_cast<const char*>(&b[w]), strnlen(reinterpret_cast<const char*>(&b[w]), 16));
        const std::uint64_t next = getLe64(b, w + 16);
        const std::uint64_t size = getLe64(b, w + 24);
        const std::size_t data = w + 76;
        const std::size_t room = size >= 76 && data + (size - 76) <= b.size() ? static_cast<std::size_t>(size - 76) : 0;
        if ((type == "volume" || type == "data") && room >= 1052) adlerAt(b, data, 1048, data + 1048);
        if ((type == "table" || type == "table2") && room >= 24) {
            adlerAt(b, data, 20, data + 20);
            const std::uint64_t n = getLe32(b, data);
            // The count may have been edited to any 32-bit value; held in 64 bits, the sum cannot
            // wrap. The untouched table needs 24 + 12 + 4 = 40 bytes, exactly its room.
            if (24 + 4 * n + 4 <= room) adlerAt(b, data + 24, 4 * n, data + 24 + 4 * n);
        }
        if (type == "error2" && room >= 524) {
            adlerAt(b, data, 516, data + 516);
            const std::uint64_t n = getLe32(b, data);
            if (524 + 8 * n <= room) adlerAt(b, data + 520, 8 * n, data + 520 + 8 * n);
        }
        // Only forward links are followed, so an edited link cannot make the walk loop. The last
        // descriptor has already been repaired by now.
        if (type == "done" || type == "next" || next <= w || next > b.size()) break;
        w = static_cast<std::size_t>(next);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path first = scratchFolder() / "image.E01";
    const std::filesystem::path second = scratchFolder() / "image.E02";
    std::error_code ignored;
    // An earlier input may have left a second segment, which would otherwise join this input's
    // set.
    std::filesystem::remove(second, ignored);
    const std::uint8_t form = size > 0 ? data[0] % 4 : 0;
    if (form == 1 || form == 3) {
        // With a single piece, the piece byte of an edit has no effect, and the 16-bit offset can
        // reach the whole template.
        FileImage file{0, {{0, image()}}};
        if (applyEdits(file, data, size) & 1) repair(file.pieces[0].bytes);
        file.size = file.pieces[0].bytes.size();
        writeImage(first, file);
    } else if (form == 2 && size >= 3) {
        // Two segments, split where the input says.
        const std::size_t split = std::min<std::size_t>(size - 3, std::size_t(data[1]) | std::size_t(data[2]) << 8);
        // Either segment can come out empty, but both files are written.
        writeBytes(first, data + 3, split);
        writeBytes(second, data + 3 + split, size - 3 - split);
    } else {
        writeBytes(first, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    }
    try {
        auto container = ovl::sources::openImageContainer(first, false);
        if (container) exercise(*container);
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
