// Shared pieces of the container tests: the fixtures made by tools/make_container_fixtures.py,
// copies to break, the checksum repairs that let one broken field reach its own check, and
// reading a whole source.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/adler32.h"
#include "core/crc32c.h"
#include "sources/block_source.h"
#include "test_support/error_text.h"
#include "test_support/external_tools.h"

namespace ovl::test {

using Bytes = std::vector<std::uint8_t>;

struct ContainerFixtures {
    std::filesystem::path folder;
    std::string problem;  // "skipped: ..." when a tool is missing, otherwise a failure
    // Loaded only when folder is set; otherwise it stays empty, so problem has to be looked at
    // before the bytes are used.
    Bytes raw;
};

inline const ContainerFixtures& containerFixtures() {
    // A local static is built once, on first use, and then shared by the tests of the process. It
    // is const, so a test that wants to break an image has to change a copy.
    static const ContainerFixtures fixtures = [] {
        ContainerFixtures f;
        f.folder = cachedFixtureFolder("make_container_fixtures.py", f.problem);
        if (!f.folder.empty()) f.raw = readFileBytes(f.folder / "raw.img");
        return f;
    }();
    return fixtures;
}

// The path of a fixture; skips the test (the caller returns) when its tool is missing.
#define OVL_FIXTURE_OR_SKIP(var, name, tool)                                                      \
    const auto& fixtures_##var = ::ovl::test::containerFixtures();                                \
    if (fixtures_##var.problem.rfind("skipped:", 0) == 0) GTEST_SKIP() << fixtures_##var.problem; \
    ASSERT_TRUE(fixtures_##var.problem.empty()) << fixtures_##var.problem;                        \
    const std::filesystem::path var = fixtures_##var.folder / (name);                             \
    if (!std::filesystem::exists(var)) GTEST_SKIP() << "skipped: " << (tool) << " is not installed"

// Every byte of the source through sequential reads of `block` bytes.
inline Bytes readAll(sources::BlockSource& source, std::uint64_t block = 1u << 20) {
    Bytes all(static_cast<std::size_t>(source.size()));
    source.seekTo(0);
    std::uint64_t at = 0;
    while (at < all.size()) {
        // The request is `block` bytes even when less room is left in `all`, so this relies on the
        // source clipping at its end. With 2.5 MiB and 1 MiB blocks, the third request has room
        // for only half of what it asks.
        std::uint64_t got = source.read(all.data() + at, block);
        // A source that stops early ends the loop instead of hanging it, and the shortened result
        // then fails the caller's comparison.
        if (got == 0) break;
        at += got;
    }
    all.resize(static_cast<std::size_t>(at));
    return all;
}

// Big-endian fields belong to VHD, little-endian ones to VHDX and E01: 0x01020304 is stored here
// as 01 02 03 04 and by storeLe32 as 04 03 02 01. None of these helpers checks bounds, so the
// whole field must lie inside `b`.
inline void storeBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void storeBe64(Bytes& b, std::size_t at, std::uint64_t v) {
    storeBe32(b, at, static_cast<std::uint32_t>(v >> 32));
    storeBe32(b, at + 4, static_cast<std::uint32_t>(v));
}
inline void storeLe16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void storeLe64(Bytes& b, std::size_t at, std::uint64_t v) {
    storeLe32(b, at, static_cast<std::uint32_t>(v));
    storeLe32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint32_t le32(const Bytes& b, std::size_t at) {
    // Each byte is widened before the shift. Left as it is, it would be promoted to a signed int,
    // and a top byte of 0x80 or more would not fit after a shift by 24.
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
inline std::uint64_t le64(const Bytes& b, std::size_t at) {
    return std::uint64_t(le32(b, at)) | std::uint64_t(le32(b, at + 4)) << 32;
}
inline std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline std::uint64_t be64(const Bytes& b, std::size_t at) { return std::uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

// VHD footer (512 bytes, checksum at 64) or dynamic header (1024 bytes, checksum at 36).
inline void fixVhdChecksum(Bytes& b, std::size_t at, std::size_t size, std::size_t checksumAt) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Leaving out the four checksum bytes equals counting them as zero, so a stale value there
        // does not affect the result.
        if (i < checksumAt || i >= checksumAt + 4) sum += b[at + i];
    }
    // The stored value is the one's complement of the byte sum: a sum of 0x1234 gives 0xFFFFEDCB.
    storeBe32(b, at + checksumAt, ~sum);
}

// VHDX header (4096 bytes) or region table (65536 bytes): CRC-32C with the field as zero.
inline void fixVhdxChecksum(Bytes& b, std::size_t at, std::size_t size) {
    // The field lies inside the range that is summed, so it must be cleared first or the old
    // checksum would enter the new one.
    storeLe32(b, at + 4, 0);
    storeLe32(b, at + 4, core::crc32c(b.data() + at, size));
}

// The checksum must lie outside the summed range, or storing it would change the bytes it was
// computed from.
inline void fixAdler(Bytes& b, std::size_t from, std::size_t length, std::size_t checksumAt) {
    storeLe32(b, checksumAt, core::adler32(b.data() + from, length));
}

// One section of an E01 segment file.
struct EwfSection {
    std::size_t offset;
    std::string type;
    std::uint64_t next;
    std::uint64_t size;
    // A descriptor takes 76 bytes, 72 of content and 4 of checksum, and the section's data follows
    // it directly.
    std::size_t data() const { return offset + 76; }
};

inline std::vector<EwfSection> ewfSections(const Bytes& b) {
    std::vector<EwfSection> sections;
    // The first descriptor stands right after the 13-byte file header. From there each descriptor
    // gives the file offset of the next one.
    std::size_t w = 13;
    while (w + 76 <= b.size()) {
        // strnlen stops at 16 because a type name that fills its field has no terminating zero.
        EwfSection s{
            w, std::string(reinterpret_cast<const char*>(&b[w]), strnlen(reinterpret_cast<const char*>(&b[w]), 16)),
            le64(b, w + 16), le64(b, w + 24)};
        sections.push_back(s);
        // The section is stored before this test, so the closing one is in the list too. An offset
        // that does not move forward also ends the walk, which keeps a damaged chain from looping
        // forever.
        if (s.type == "done" || s.type == "next" || s.next <= w) break;
        w = static_cast<std::size_t>(s.next);
    }
    return sections;
}

inline const EwfSection& findSection(const std::vector<EwfSection>& sections, const std::string& type, int nth = 0) {
    for (const EwfSection& s : sections) {
        // nth counts down on matching types only: with nth = 1 the first match lowers it to 0 and
        // the second is returned. The result refers into `sections`, so that vector has to outlive
        // it.
        if (s.type == type && nth-- == 0) return s;
    }
    throw std::runtime_error("fixture has no section " + type);
}

inline void fixDescriptor(Bytes& b, std::size_t at) { fixAdler(b, at, 72, at + 72); }

inline void setSectionType(Bytes& b, std::size_t at, const std::string& type) {
    // The whole field is cleared first, so a shorter name leaves no letters of the old one behind.
    // The descriptor checksum covers the name and is renewed last.
    std::memset(&b[at], 0, 16);
    std::memcpy(&b[at], type.data(), std::min<std::size_t>(type.size(), 16));
    fixDescriptor(b, at);
}

}  // namespace ovl::test
