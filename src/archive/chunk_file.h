// A chunk file open for positioned reads; its path names it in messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/durable_file.h"

namespace ovl::archive {

class ChunkFile {
public:
    // Opens the file for reading; false when it cannot be opened.
    bool open(const std::filesystem::path& path);
    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return handle_.get(); }

private:
    platform::FileHandle handle_;
    std::filesystem::path path_;
};

// Reads exactly `length` bytes at `offset` into `buffer`, which is resized to `length`.
// Throws ToolError "short read at offset " + offset + " in " + path + " (wanted " + length +
// ", got " + count + ")", followed by the system's error when a read failed.
void readChunkBytes(const ChunkFile& file, std::uint64_t offset, std::vector<std::uint8_t>& buffer, std::size_t length);

}  // namespace ovl::archive
