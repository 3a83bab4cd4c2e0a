#include "integrity/par2/par2_files.h"

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/file_read.h"

namespace ovl::par2 {

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
    const Par2InputFile file(path);
    if (file.size() > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    file.read(0, bytes.data(), bytes.size());
    return bytes;
}

Par2InputFile::Par2InputFile(const std::filesystem::path& path) : path_(path) {
    // A pipe or terminal found under a set's name would make the open or a read wait forever.
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(path, error).type();
    const bool mayWait = type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::character;
    if (mayWait || platform::openForReading(path, file_) != 0 || platform::openFileSize(file_.get(), size_) != 0) {
        throw ToolError("cannot open " + pathToUtf8(path));
    }
}

void Par2InputFile::read(std::uint64_t offset, std::uint8_t* into, std::uint64_t length) const {
    std::uint64_t done = 0;
    // Pieces of at most 1 GiB keep every count within the system call's own integer type.
    while (done < length) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
        std::size_t got = 0;
        const int error = platform::readAt(file_.get(), offset + done, into + done, piece, got);
        done += got;
        if (error != 0 || got < piece) break;
    }
    if (done < length) throw ToolError("short read on " + pathToUtf8(path_));
}

Par2OutputFile::Par2OutputFile(const std::filesystem::path& path) : path_(path) {
    temporary_ = path;
    temporary_ += ".partial";
    // A leftover of an interrupted run is removed, and the name is then created afresh and never
    // through a link: whatever stands at the name (a link to a file elsewhere) is not written into.
    platform::FileHandle created;
    if (platform::removeFile(temporary_) != 0 || platform::createExclusive(temporary_, created) != 0) {
        throw ToolError("cannot write " + pathToUtf8(temporary_));
    }
    stream_.open(temporary_, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!stream_ || platform::openExistingForWriting(temporary_, positional_) != 0) {
        throw ToolError("cannot write " + pathToUtf8(temporary_));
    }
}

Par2OutputFile::~Par2OutputFile() {
    if (committed_) return;
    if (stream_.is_open()) stream_.close();
    positional_.close();
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

void Par2OutputFile::write(const void* bytes, std::size_t length) {
    if (length == 0) return;
    stream_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    if (!stream_) throw ToolError("failed while writing " + pathToUtf8(temporary_));
}

void Par2OutputFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t length) const {
    if (platform::writeAllAt(positional_.get(), offset, bytes, length) != 0) {
        throw ToolError("failed while writing " + pathToUtf8(temporary_));
    }
}

void Par2OutputFile::makeDurable() {
    if (durable_) return;
    stream_.flush();
    if (!stream_) throw ToolError("failed while writing " + pathToUtf8(temporary_));
    stream_.close();
    if (stream_.fail() || positional_.close() != 0) throw ToolError("failed while writing " + pathToUtf8(temporary_));
    flushFileToStableStorage(temporary_);
    durable_ = true;
}

void Par2OutputFile::commit() {
    makeDurable();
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

}  // namespace ovl::par2
