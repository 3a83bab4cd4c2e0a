// The host side of a file extraction: new folders, files created exclusively, and the check
// that no folder on the way is a link. Nothing that already exists is overwritten or followed.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/durable_file.h"

namespace ovl::image {

// What any failed write of an extraction says.
inline constexpr const char* kExtractionWriteFailure = "failed writing extracted output (check free space)";

// One output file being written.
class ExtractionOutput {
public:
    explicit ExtractionOutput(platform::FileHandle file) : file_(std::move(file)) {}

    // Every byte or kExtractionWriteFailure.
    void write(const void* data, std::size_t length);
    // "failed closing extracted output".
    void close();
    // The open file, for a writer of its own.
    int descriptor() const { return file_.get(); }

private:
    platform::FileHandle file_;
};

// A file that must not exist yet, opened for writing; never through a link. Any failure:
// "cannot create extraction file exclusively: " + path.
ExtractionOutput createExclusiveFile(const std::filesystem::path& path);

// Checks `path` and each of its parents up to the root without following links: each must be a
// real directory, else "extraction parent must be a real directory: " + that path. A status
// query that fails other than with "not found" throws std::filesystem::filesystem_error
// ("symlink_status"). `path` is absolute.
void requireRealParentDirectory(const std::filesystem::path& path);

// Checks the parents of `path`, then creates it: "extraction requires a new directory: " + path
// when it exists (+ " exists and is not a folder" when it is no folder); a folder that cannot be
// made gives "cannot create extraction folder " + path + ": " + the system's reason.
void requireNewExtractionDirectory(const std::filesystem::path& path);

}  // namespace ovl::image
