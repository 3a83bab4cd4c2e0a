// The files this command has written, so that the checksum list it rebuilds may take what it put
// in place itself even where other accounts may add files: no other account made that file.
// Each is known by the path it was written under, which names its archive and its place there,
// and by its device, node and change time as the command left it. A file counts as written here
// only at that path with that identity and change time: one renamed elsewhere (into another
// archive among them) or to that path from elsewhere, or whose node number a new file took, has
// changed its path or its change time. A note goes when the command renames or removes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder_boundary.h"

namespace ovl::core {

// Notes the open file `fd` as written by this command under `path`, as it stands now: called
// once the file has its name and its last byte; a file whose status cannot be read is not noted.
// `sha256`, when given, is the digest of the bytes the command wrote, which the list takes
// instead of reading the file again (writtenDigest).
void noteWrittenFile(const std::filesystem::path& path, int fd, std::string sha256 = {});
// The command renamed `from` to `to`: a note of `from` follows the file, with its change time
// now, when `to` is still that file; the note of whatever `to` was goes.
void noteRenamedFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The command removed the file at `path`.
void forgetWrittenFile(const std::filesystem::path& path);
// Whether the file found at `path` with that identity and change time is the one this command
// wrote there.
bool wasWrittenHere(const std::filesystem::path& path, std::uint64_t device, std::uint64_t node,
                    const platform::ChangeTime& changed);
// The SHA-256 of the bytes this command wrote to the file found at `path` with that identity and
// change time, when it is the one written there (wasWrittenHere) and its digest was noted; else
// nothing.
std::optional<std::string> writtenDigest(const std::filesystem::path& path, std::uint64_t device, std::uint64_t node,
                                         const platform::ChangeTime& changed);

}  // namespace ovl::core
