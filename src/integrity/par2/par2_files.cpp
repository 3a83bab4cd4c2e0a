#include "integrity/par2/par2_files.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/tool_error.h"

namespace ovl {
namespace {

// Opens the file, learns its size and reads it into the memory `allocate` returns for that size.
template <typename Allocate>
void readInto(const std::filesystem::path& path, Allocate allocate) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot open " + pathToUtf8(path));
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in) throw ToolError("cannot open " + pathToUtf8(path));
    const auto size = static_cast<std::uint64_t>(end);
    if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    std::uint8_t* data = allocate(static_cast<std::size_t>(size));
    std::uint64_t done = 0;
    // Pieces of at most 1 GiB keep every count within the stream's own integer type.
    while (done < size) {
        const std::uint64_t piece = std::min<std::uint64_t>(size - done, 1u << 30);
        in.read(reinterpret_cast<char*>(data + done), static_cast<std::streamsize>(piece));
        const auto got = static_cast<std::uint64_t>(in.gcount());
        done += got;
        if (got < piece) break;
    }
    if (done < size) throw ToolError("short read on " + pathToUtf8(path));
}

}  // namespace

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    readInto(path, [&](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    return bytes;
}

std::uint64_t inputFileSize(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot open " + pathToUtf8(path));
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0 || !in) throw ToolError("cannot open " + pathToUtf8(path));
    return static_cast<std::uint64_t>(end);
}

void readFilePiece(const std::filesystem::path& path, std::uint64_t offset, std::uint8_t* into, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot open " + pathToUtf8(path));
    in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    std::uint64_t done = 0;
    while (in && done < length) {
        const std::uint64_t piece = std::min<std::uint64_t>(length - done, 1u << 30);
        in.read(reinterpret_cast<char*>(into + done), static_cast<std::streamsize>(piece));
        done += static_cast<std::uint64_t>(in.gcount());
    }
    if (done < length) throw ToolError("short read on " + pathToUtf8(path));
}

Par2OutputFile::Par2OutputFile(const std::filesystem::path& path) : path_(path) {
    temporary_ = path;
    temporary_ += ".partial";
    stream_.open(temporary_, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!stream_) throw ToolError("cannot write " + pathToUtf8(temporary_));
}

Par2OutputFile::~Par2OutputFile() {
    if (committed_) return;
    if (stream_.is_open()) stream_.close();
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

void Par2OutputFile::write(const void* bytes, std::size_t length) {
    if (length == 0) return;
    stream_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    if (!stream_) throw ToolError("failed while writing " + pathToUtf8(temporary_));
}

void Par2OutputFile::commit() {
    stream_.flush();
    if (!stream_) throw ToolError("failed while writing " + pathToUtf8(temporary_));
    stream_.close();
    if (stream_.fail()) throw ToolError("failed while writing " + pathToUtf8(temporary_));
    flushFileToStableStorage(temporary_);
    try {
        renameReplacing(temporary_, path_, "cannot replace " + pathToUtf8(path_));
    } catch (const ToolError&) {
        throw ToolError("cannot replace " + pathToUtf8(path_));
    }
    committed_ = true;
}

Par2OutputRange::Par2OutputRange(const Par2OutputFile& file, std::uint64_t offset) : temporary_(file.temporaryPath()) {
    stream_.open(temporary_, std::ios::binary | std::ios::in | std::ios::out);
    if (stream_) stream_.seekp(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!stream_) throw ToolError("cannot write " + pathToUtf8(temporary_));
}

void Par2OutputRange::write(const void* bytes, std::size_t length) {
    if (length == 0) return;
    stream_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    if (!stream_) throw ToolError("failed while writing " + pathToUtf8(temporary_));
}

void Par2OutputRange::close() {
    stream_.close();
    if (stream_.fail()) throw ToolError("failed while writing " + pathToUtf8(temporary_));
}

void writePar2OutputFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    Par2OutputFile file(path);
    file.write(bytes.data(), bytes.size());
    file.commit();
}

}  // namespace ovl
