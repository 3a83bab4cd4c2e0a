// File primitives for durable writing: exclusive creation, whole writes, flushes to stable
// storage, renames and folder flushes. Every function returns 0 or the errno of the failed call;
// what a path function refuses (a link inside an archive folder's boundary, a file with a second
// name to be written in place) is thrown as RefusedFileError (platform/refused_file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ovl::platform {

// An open file descriptor, closed when the holder goes away.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    int release();
    // Closes now and reports the close's errno (0 when it succeeded or nothing was open).
    int close();

private:
    int fd_ = -1;
};

// Files of an archive or output folder are created with this mode; the umask then takes away
// what the user wants kept private, the same for every file.
constexpr unsigned kFileMode = 0644;
// kFileMode less the process's umask: the mode a file created by openInFolder gets.
unsigned fileModeAfterUmask();
// A file that other accounts may append to as well (a health history in a group's shared folder)
// is created with this mode: the umask alone decides who else may write it, as a share's umask
// 002 lets its group.
constexpr unsigned kSharedFileMode = 0666;
// The folders made to hold such a file: the umask alone decides who else may add to them.
constexpr unsigned kSharedFolderMode = 0777;
// Returned for a name that holds something other than a regular file or a folder (a pipe, a
// socket, a device); formatSystemError names it.
constexpr int notRegularFile = -2;

// Opens a folder as the anchor of openInFolder.
int openFolder(const std::filesystem::path& folder, FileHandle& out);
// The one way a file is opened for writing in an archive or output folder: `name` (one
// component) relative to the open folder, never through a link (ELOOP), and kept only when it
// is a regular file (EISDIR for a folder, notRegularFile for anything else) that, when it is
// opened to be written, has no second name (refused: Refusal::linkedFileInPlace), so that
// nothing is written or cut before that is known. `flags` are the open flags (O_WRONLY,
// O_CREAT, O_TRUNC, ...); a created file gets kFileMode before the umask.
int openInFolder(int folder, const std::filesystem::path& name, int flags, FileHandle& out);
// The same for a path: its parent folder is opened first.
int openFileForWriting(const std::filesystem::path& path, int flags, FileHandle& out);

// Creates a new file for writing only; fails with EEXIST when the name is taken (also by a
// link, which is never followed).
int createExclusive(const std::filesystem::path& path, FileHandle& out);
// The same for reading and writing, mode 0600: a private file that is read back through the
// same descriptor.
int createExclusiveReadWrite(const std::filesystem::path& path, FileHandle& out);
// Opens an existing file so that it can be flushed (read access suffices on this system).
int openExistingForSync(const std::filesystem::path& path, FileHandle& out);
// 0 when this process may create files in the folder (write and search access as its effective
// identity), else the errno.
int checkFolderWritable(const std::filesystem::path& folder);
// Opens for appending, creating the file when missing, with `mode` before the umask (a file
// that exists keeps its own). `created` tells whether it was made.
int openForAppend(const std::filesystem::path& path, FileHandle& out, bool& created, unsigned mode = kFileMode);
int openForAppendInFolder(int folder, const std::filesystem::path& name, FileHandle& out, bool& created);

// Returned by writeAll when a write call reported 0 bytes written without an error.
constexpr int zeroByteWrite = -1;
// Writes every byte, at most `maxPerCall` per write call.
int writeAll(int fd, const void* data, std::size_t length, std::size_t maxPerCall);
// Opens an existing file for writing at any offsets (writeAllAt); it is neither created nor truncated.
int openExistingForWriting(const std::filesystem::path& path, FileHandle& out);
// Writes every byte at `offset` (pwrite), at most 1 GiB per call; the file position is not used,
// so several threads may write disjoint ranges through one descriptor at once.
int writeAllAt(int fd, std::uint64_t offset, const void* data, std::size_t length);
// Allocates the file's blocks up to `length` bytes and makes that its size, so that writes at
// any offsets below it change no size and allocate nothing: the file system then takes direct
// writes at several offsets at once. Advice: a file system that cannot allocate ahead (or a
// full one) is left as it was, and its writes report what fails.
void reserveFileSize(int fd, std::uint64_t length);
// Cuts the file back (or extends it with zeros) to exactly `length` bytes.
int truncateFile(int fd, std::uint64_t length);
// Gives the file exactly this mode (umask does not apply).
int setMode(int fd, unsigned mode);
// Forces the file's data and metadata to stable storage.
int syncFile(int fd);
// Forces the file's data (and the metadata needed to read it back) to stable storage.
int syncFileData(int fd);
// Starts writing the file's dirty pages to the device without waiting for them, so that a later
// syncFile has only the rest left. Advice: a failure shows in that syncFile, not here.
void startWriteback(int fd);
// Writes of whole, aligned blocks that bypass the page cache: the data goes from the caller's
// buffer to the device. `on` false goes back to ordinary writes. A file system without them
// refuses with an error. Every write must then be of a multiple of this many bytes, from a buffer
// and at a file offset aligned to it; a write that is not fails with EINVAL and writes nothing.
constexpr std::size_t kDirectWriteAlignment = 4096;
int setDirectWrites(int fd, bool on);
// writeAllAt on a file that may have direct writes on (`direct`). A block they cannot take (its
// length, or a file system that accepts the switch but not the write) turns them off for good,
// clearing `direct`, and goes through the page cache at the same offset instead.
int writeAllAtDirectly(int fd, std::uint64_t offset, const void* data, std::size_t length, bool& direct);
// An exclusive lock over the whole file when it is free now; EWOULDBLOCK when another open file
// holds it. There is no waiting form: a caller that waits looks for a cancel between tries.
int tryLockExclusive(int fd);
// A second descriptor of the same open file: a lock taken through one is held until both close.
int duplicateHandle(int fd, FileHandle& out);
int unlock(int fd);

// Renames, replacing an existing target.
int renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames, failing with EEXIST when the target exists. On a filesystem that cannot refuse a
// replacement itself, the target is looked up first, which a concurrent writer could race.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames between two open folders, failing with EEXIST when the target exists (looked up first
// where the filesystem cannot refuse a replacement itself, as renameNoReplace).
int renameNoReplaceBetween(int fromFolder, const std::filesystem::path& from, int toFolder,
                           const std::filesystem::path& to);
// Renames, replacing an existing entry (a link is replaced, not followed), and removes one entry
// (one already gone counts as removed), both inside an open folder.
int renameInFolder(int folder, const std::filesystem::path& from, const std::filesystem::path& to);
int removeInFolder(int folder, const std::filesystem::path& name);
// Forces an open folder's entries to stable storage.
int syncOpenFolder(int folder);
// Forces a folder's entries (a rename or creation inside it) to stable storage.
int syncFolder(const std::filesystem::path& folder);
// Forces everything written to the filesystem that holds `path` to stable storage (syncfs),
// and reports any write-back failure since the path was opened.
int syncFilesystemOf(const std::filesystem::path& path);
// Removes a file; one that is already gone counts as removed.
int removeFile(const std::filesystem::path& path);
// The same for a clean-up that has nothing to report (a destructor, a failure already on its way
// out): an error, or a link found on the way, leaves the file where it is and throws nothing.
void removeFileIfPossible(const std::filesystem::path& path) noexcept;
// Removes an empty folder: ENOTEMPTY when it holds anything, ENOENT when it is gone.
int removeFolder(const std::filesystem::path& path);
// Creates one folder (mode 0755 before umask). `existed` tells whether a folder was already
// there, which is not an error.
int makeFolder(const std::filesystem::path& path, bool& existed);
// The same for `name` (one component) inside an open folder.
int makeFolderIn(int folder, const std::filesystem::path& name, bool& existed);
// Opens the folder `name` (one component) inside an open folder as the anchor of the opens,
// creations and renames inside it, never through a link: ENOTDIR for a link or anything else
// that is no folder. No read access to the folder is needed.
int openSubfolder(int folder, const std::filesystem::path& name, FileHandle& out);

}  // namespace ovl::platform
