// Whole-file reading and writing for the PAR2 engine: inputs are read whole into memory, and
// every set file is written under a ".partial" name, flushed to stable storage and renamed into
// place, so it exists complete under its final name or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "integrity/par2/aligned_buffer.h"

namespace ovl {

// The whole file: "cannot open " + path when it cannot be opened, "short read on " + path when
// fewer bytes arrive than its size.
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path);
// The same into a 64-byte aligned working buffer (large files land in huge pages).
AlignedBuffer readWholeFileAligned(const std::filesystem::path& path);

// A set file being written: bytes go to path + ".partial"; commit flushes it, forces it to
// stable storage and renames it onto the path. Destroyed without a commit, it removes the
// ".partial" file.
class Par2OutputFile {
public:
    // "cannot write " + the temporary path when it cannot be created.
    explicit Par2OutputFile(const std::filesystem::path& path);
    ~Par2OutputFile();
    Par2OutputFile(const Par2OutputFile&) = delete;
    Par2OutputFile& operator=(const Par2OutputFile&) = delete;

    // "failed while writing " + the temporary path on a stream failure.
    void write(const void* bytes, std::size_t length);
    // The flush error of the durable-file service, or "cannot replace " + path.
    void commit();

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    std::ofstream stream_;
    bool committed_ = false;
};

// One whole set file written through Par2OutputFile.
void writePar2OutputFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace ovl
