// Whole-file reading and writing for the PAR2 engine: inputs are read whole into memory, and
// every set file is written under a ".partial" name, flushed to stable storage and renamed into
// place, so it exists complete under its final name or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/durable_file.h"

namespace ovl::integrity::par2 {

// The whole file: "cannot open " + path when it cannot be opened, "short read on " + path when
// fewer bytes arrive than its size.
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path);

// An input opened once and read in pieces at any offsets, from any number of threads at once.
class Par2InputFile {
public:
    // "cannot open " + path when it cannot be opened or is a pipe or character device (links
    // followed).
    explicit Par2InputFile(const std::filesystem::path& path);

    // The size when it was opened.
    std::uint64_t size() const { return size_; }
    // `length` bytes from `offset`: "short read on " + path when fewer arrive or the read fails.
    void read(std::uint64_t offset, std::uint8_t* into, std::uint64_t length) const;

private:
    std::filesystem::path path_;
    platform::FileHandle file_;
    std::uint64_t size_ = 0;
};

// Bytes written from an offset on through one descriptor, gathered into large writes.
class Par2PositionedWriter {
public:
    Par2PositionedWriter(int descriptor, std::uint64_t offset, std::filesystem::path path);
    // "failed while writing " + the path + " (" + the system's reason + ")" when a write fails.
    void write(const void* bytes, std::size_t length);
    void flush();

private:
    int descriptor_;
    std::uint64_t offset_;
    std::filesystem::path path_;
    std::vector<std::uint8_t> pending_;
};

// A set file being written: bytes go to path + ".partial"; commit flushes it, gives it the owner
// and mode it inherits (inherited_ownership.h), forces it to stable storage and renames it onto
// the path. Destroyed without a commit, it removes the
// ".partial" file.
class Par2OutputFile {
public:
    // "cannot write " + the temporary path when it cannot be created.
    explicit Par2OutputFile(const std::filesystem::path& path);
    ~Par2OutputFile();
    Par2OutputFile(const Par2OutputFile&) = delete;
    Par2OutputFile& operator=(const Par2OutputFile&) = delete;

    // Appends; "failed while writing " + the temporary path + " (" + the system's reason + ")"
    // when a write fails.
    void write(const void* bytes, std::size_t length);
    // Writes at `offset`, from any number of threads at once (disjoint ranges), beside the
    // appending stream; the same failure as write.
    void writeAt(std::uint64_t offset, const void* bytes, std::size_t length) const;
    // Closes the temporary and forces it to stable storage (the failure of write, or the flush
    // error of the durable-file service); nothing else may be
    // written afterwards. Lets the slow flush run before the caller decides to commit.
    void makeDurable();
    // makeDurable when not done yet, then the rename: "cannot replace " + path. Every
    // Par2OutputRange of the file must be closed first.
    void commit();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    int descriptor() const { return file_.get(); }

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    platform::FileHandle file_;
    Par2PositionedWriter stream_;
    bool durable_ = false;
    bool committed_ = false;
};

// Another stream into a set file's temporary (through its descriptor), starting at `offset`: lets several threads write
// disjoint parts of one file at once.
class Par2OutputRange {
public:
    Par2OutputRange(const Par2OutputFile& file, std::uint64_t offset);
    // The failure of Par2OutputFile::write.
    void write(const void* bytes, std::size_t length);
    void close();

private:
    Par2PositionedWriter stream_;
};

// One whole set file written through Par2OutputFile.
void writePar2OutputFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace ovl::integrity::par2
