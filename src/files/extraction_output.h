// The host side of a file extraction: new folders, files created exclusively, and the check
// that no folder on the way is a link. Nothing that already exists is overwritten or followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/durable_file.h"

namespace ovl::files {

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
// The same for `name` inside an open folder; `path` names it in the message.
ExtractionOutput createExclusiveFileIn(int folder, const std::filesystem::path& name,
                                       const std::filesystem::path& path);

// Checks `path` and each of its parents up to the root without following links: each must be a
// real directory, else "extraction parent must be a real directory: " + that path. A status
// query that fails other than with "not found" throws std::filesystem::filesystem_error
// ("symlink_status"). `path` is absolute.
void requireRealParentDirectory(const std::filesystem::path& path);

// Checks the parents of `path`, then creates it: "extraction requires a new directory: " + path
// when it exists (+ " exists and is not a folder" when it is no folder); a folder that cannot be
// made gives "cannot create extraction folder " + path + ": " + the system's reason.
void requireNewExtractionDirectory(const std::filesystem::path& path);

// The folders below an extraction's "files" folder, entered by descriptor in the order of the
// walk. Each folder on the way to an output is checked once, when the walk enters it: opened
// without following a link, or created when missing. Outputs are then created and renamed
// through the folder's descriptor, so a folder (or any folder above it) that becomes a link
// afterwards cannot send a write elsewhere, and the next folder entered through it is refused.
class ExtractionFolders {
public:
    // `filesRoot`: the absolute, already checked (and new) folder the written paths are below.
    explicit ExtractionFolders(const std::filesystem::path& filesRoot);

    // The open folder of the written path `folder` ('/'-separated below filesRoot, empty for
    // filesRoot itself), entering it and creating what is missing on the way. An existing
    // folder that is not a real directory: "extraction parent must be a real directory: " +
    // its path; a failed creation as requireNewExtractionDirectory.
    int enter(const std::string& folder);
    // Creates the new folder `path` (written path, not empty) inside its parent, which it enters:
    // the messages of requireNewExtractionDirectory.
    void create(const std::string& path);

private:
    std::filesystem::path root_;
    // The entered folder: its components below root_, and the descriptors of root_ and of each
    // component (one more than the names).
    std::vector<std::string> names_;
    std::vector<platform::FileHandle> handles_;
    // The written path last entered, as asked for, while nothing has failed since.
    std::string current_;
    bool entered_ = false;
};

}  // namespace ovl::files
