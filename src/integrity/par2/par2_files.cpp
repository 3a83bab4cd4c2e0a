/*
 * Reads set files at given offsets and writes new ones under a temporary name until they are
 * complete. Output passes through a positioned writer that gathers small pieces; Par2OutputFile
 * owns the descriptor and one such writer, and each Par2OutputRange adds another on the same
 * descriptor with its own offset. The order matters: ranges are closed first, then makeDurable
 * flushes, syncs and closes the temporary, and commit renames it. Leaving out the commit, or
 * failing before its end, makes the destructor remove the temporary.
 */
#include "integrity/par2/par2_files.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/inherited_ownership.h"
#include "core/paths.h"
#include "core/written_files.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity::par2 {

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
    const Par2InputFile file(path);
    // Where size_t has 32 bits, the cast below would cut a larger size down and read only part of
    // the file.
    if (file.size() > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    file.read(0, bytes.data(), bytes.size());
    return bytes;
}

Par2InputFile::Par2InputFile(const std::filesystem::path& path) : path_(path) {
    // A pipe or terminal found under a set's name would make the open or a read wait forever.
    platform::FileStatus status;
    int error = platform::fileStatus(path, status);
    const bool mayWait = status.kind == platform::FileStatus::Kind::other;
    if (error == 0 && !mayWait) error = platform::openForReading(path, file_);
    // The size is taken from the opened handle rather than from the earlier status, so it belongs
    // to the very file that later reads use.
    if (error != 0 || mayWait || platform::openFileSize(file_.get(), size_) != 0) {
        throw ToolError("cannot open " + core::pathToUtf8(path));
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
        // A piece that comes back short ends the loop, and the check below turns it into an error;
        // bytes already copied stay in the buffer.
        if (error != 0 || got < piece) break;
    }
    if (done < length) throw ToolError("short read on " + core::pathToUtf8(path_));
}

namespace {

// Writes smaller than this are gathered first, so that the many small packets of a set cost few
// system calls.
constexpr std::size_t kGatherBytes = std::size_t{1} << 20;

// The suffix goes after the whole name ("a.par2" becomes "a.par2.partial"), which keeps the
// temporary in the target's folder for the rename.
std::filesystem::path partialPath(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary += ".partial";
    return temporary;
}

// A leftover of an interrupted run is removed, and the name is then created afresh and never
// through a link: whatever stands at the name (a link to a file elsewhere) is not written into.
platform::FileHandle createPartial(const std::filesystem::path& temporary) {
    platform::FileHandle created;
    int error = platform::removeFile(temporary);
    if (error == 0) error = platform::createExclusive(temporary, created);
    if (error != 0) throw ToolError("cannot write " + core::pathToUtf8(temporary));
    return created;
}

// A full disk is the usual cause, and the message has to say so.
[[noreturn]] void failWriting(int error, const std::filesystem::path& path) {
    platform::throwSystemError(error == platform::zeroByteWrite ? EIO : error,
                               "failed while writing " + core::pathToUtf8(path));
}

}  // namespace

// The descriptor is borrowed and must stay open as long as the writer is used. There is no flush
// on destruction: gathered bytes reach the file only through flush or a later large write.
Par2PositionedWriter::Par2PositionedWriter(int descriptor, std::uint64_t offset, std::filesystem::path path)
    : descriptor_(descriptor), offset_(offset), path_(std::move(path)) {}

void Par2PositionedWriter::write(const void* bytes, std::size_t length) {
    if (length == 0) return;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    if (pending_.size() + length <= kGatherBytes) {
        pending_.insert(pending_.end(), data, data + length);
        return;
    }
    // What is pending comes earlier in the file, so it goes out first. With 700 KiB pending,
    // another 600 KiB passes the 1 MiB limit: the 700 KiB are written and the 600 KiB become the
    // new pending bytes. A piece of 1 MiB or more is then written directly, without a copy.
    flush();
    if (length < kGatherBytes) {
        pending_.assign(data, data + length);
        return;
    }
    if (const int error = platform::writeAllAt(descriptor_, offset_, data, length); error != 0) {
        failWriting(error, path_);
    }
    offset_ += length;
}

void Par2PositionedWriter::flush() {
    if (pending_.empty()) return;
    if (const int error = platform::writeAllAt(descriptor_, offset_, pending_.data(), pending_.size()); error != 0) {
        failWriting(error, path_);
    }
    offset_ += pending_.size();
    pending_.clear();
}

// The initialisers depend on each other in the order the members are declared: the temporary path,
// then the file created there, then the stream on its descriptor.
Par2OutputFile::Par2OutputFile(const std::filesystem::path& path)
    : path_(path),
      temporary_(partialPath(path)),
      file_(createPartial(temporary_)),
      stream_(file_.get(), 0, temporary_) {}

Par2OutputFile::~Par2OutputFile() {
    if (committed_) return;
    // Closed before removal, because some platforms refuse to delete an open file.
    file_.close();
    platform::removeFileIfPossible(temporary_);
}

void Par2OutputFile::write(const void* bytes, std::size_t length) { stream_.write(bytes, length); }

void Par2OutputFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t length) const {
    // Goes past the stream and leaves its offset and pending bytes alone, which is what lets
    // threads call it at once.
    if (const int error = platform::writeAllAt(file_.get(), offset, bytes, length); error != 0) {
        failWriting(error, temporary_);
    }
}

void Par2OutputFile::makeDurable() {
    if (durable_) return;
    // Pending bytes and ownership must both be in place before the sync, or it would not cover
    // them. The handle is closed last, since each step before it needs the descriptor.
    stream_.flush();
    if (const int error = core::inheritOwnership(path_, file_.get()); error != 0) failWriting(error, temporary_);
    const int error = platform::syncFile(file_.get());
    if (error != 0) platform::throwSystemError(error, "flush to stable storage: " + core::pathToUtf8(temporary_));
    core::noteWrittenFile(temporary_, file_.get());
    if (const int closeError = file_.close(); closeError != 0) failWriting(closeError, temporary_);
    durable_ = true;
}

void Par2OutputFile::commit() {
    // Renaming only after the sync keeps a crash from leaving the final name on a file whose data
    // never reached the disk.
    makeDurable();
    try {
        core::renameReplacing(temporary_, path_, "cannot replace " + core::pathToUtf8(path_));
    } catch (const ToolError&) {
        throw ToolError("cannot replace " + core::pathToUtf8(path_));
    }
    committed_ = true;
}

Par2OutputRange::Par2OutputRange(const Par2OutputFile& file, std::uint64_t offset)
    : stream_(file.descriptor(), offset, file.temporaryPath()) {}

void Par2OutputRange::write(const void* bytes, std::size_t length) { stream_.write(bytes, length); }

// Only flushes; the descriptor belongs to the Par2OutputFile. It has to run before makeDurable,
// which closes that descriptor.
void Par2OutputRange::close() { stream_.flush(); }

void writePar2OutputFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    Par2OutputFile file(path);
    file.write(bytes.data(), bytes.size());
    file.commit();
}

}  // namespace ovl::integrity::par2
