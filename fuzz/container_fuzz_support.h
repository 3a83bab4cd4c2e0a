// Shared by the container fuzz targets: the input becomes a file (containers read files), either
// as it is or as a small valid container changed by the input's edits, with the changed
// structures' checksums optionally repaired so that the edits reach the deeper checks. An
// opened container is then read within a budget.
//
// Input: byte 0 chooses the form (even: the rest is the file; odd: a template), byte 1 holds
// flags (bit 0: repair checksums), then edits of four bytes: piece, offset (u16 LE), value.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "sources/container.h"

namespace ovl::fuzz {

using Bytes = std::vector<std::uint8_t>;

// A piece of a file: its place and bytes; the bytes between pieces are zeros.
struct Piece {
    std::uint64_t offset = 0;
    Bytes bytes;
};

struct FileImage {
    std::uint64_t size = 0;
    std::vector<Piece> pieces;
};

// A folder of this process's own, on a memory filesystem where there is one; removed at exit.
inline const std::filesystem::path& scratchFolder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                             : std::filesystem::temp_directory_path();
            path = base / ("ovl-fuzz-" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

inline void writeImage(const std::filesystem::path& path, const FileImage& image) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const Piece& p : image.pieces) {
            out.seekp(static_cast<std::streamoff>(p.offset));
            out.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
        }
    }
    std::filesystem::resize_file(path, image.size);
}

inline void writeBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Applies the input's edits (from byte 2 on) to the pieces; returns the flags byte.
inline std::uint8_t applyEdits(FileImage& image, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t flags = size > 1 ? data[1] : 1;
    for (std::size_t i = 2; i + 4 <= size; i += 4) {
        Piece& p = image.pieces[data[i] % image.pieces.size()];
        if (p.bytes.empty()) continue;
        const std::size_t at = (std::size_t(data[i + 1]) | std::size_t(data[i + 2]) << 8) % p.bytes.size();
        p.bytes[at] = data[i + 3];
    }
    return flags;
}

inline void putLe16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putLe64(Bytes& b, std::size_t at, std::uint64_t v) {
    putLe32(b, at, static_cast<std::uint32_t>(v));
    putLe32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void putBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void putBe64(Bytes& b, std::size_t at, std::uint64_t v) {
    putBe32(b, at, static_cast<std::uint32_t>(v >> 32));
    putBe32(b, at + 4, static_cast<std::uint32_t>(v));
}
inline std::uint32_t getLe32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
inline std::uint64_t getLe64(const Bytes& b, std::size_t at) {
    return std::uint64_t(getLe32(b, at)) | std::uint64_t(getLe32(b, at + 4)) << 32;
}

// Reads the container the way a capture would, but at most 1 MiB from the start, and a few
// places at the end. Faults of the container are ToolErrors and end the reading.
inline void exercise(sources::Container& container) {
    const std::uint64_t size = container.size();
    const std::uint32_t sector = container.sectorSize();
    if (sector == 0 || size % sector != 0) __builtin_trap();  // a constructed container is consistent
    static Bytes buffer(1u << 16);
    try {
        std::uint64_t total = 0;
        while (total < (1u << 20)) {
            const std::uint64_t got = container.read(buffer.data(), buffer.size());
            if (got == 0) break;
            if (got > buffer.size()) __builtin_trap();
            total += got;
        }
    } catch (const ToolError&) {
    }
    for (std::uint64_t back : {std::uint64_t(1), std::uint64_t(3), std::uint64_t(16)}) {
        try {
            if (size / sector < back || back * sector > buffer.size()) break;
            const sources::ReadResult r = container.readAt(size - back * sector, buffer.data(), back * sector, 0);
            if (!r.ok || r.bytesRead != back * sector) __builtin_trap();
        } catch (const ToolError&) {
        }
    }
    try {
        container.seekTo(size);
        if (container.read(buffer.data(), buffer.size()) != 0) __builtin_trap();
    } catch (const ToolError&) {
    }
}

}  // namespace ovl::fuzz
