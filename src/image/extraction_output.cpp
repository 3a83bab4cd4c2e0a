/*
 * Creates the folders and files an extraction writes to and turns failures into errors for the
 * user. A new folder has its parents checked before it is made; a file is created exclusively and
 * handed over as an ExtractionOutput, which owns the handle.
 */
#include "image/extraction_output.h"

#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "base/tool_error.h"

namespace ovl::image {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxWritePerCall = std::size_t{1} << 30;
}

void ExtractionOutput::write(const void* data, std::size_t length) {
    if (platform::writeAll(file_.get(), data, length, kMaxWritePerCall) != 0) {
        throw ToolError(kExtractionWriteFailure);
    }
}

void ExtractionOutput::close() {
    // Closing is checked because some systems report a failed write only here.
    if (file_.close() != 0) throw ToolError("failed closing extracted output");
}

ExtractionOutput createExclusiveFile(const fs::path& path) {
    platform::FileHandle file;
    if (platform::createExclusive(path, file) != 0) {
        throw ToolError("cannot create extraction file exclusively: " + pathToUtf8(path));
    }
    return ExtractionOutput(std::move(file));
}

void requireRealParentDirectory(const fs::path& path) {
    // For "/a/b" this checks "/a/b", "/a" and "/".
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("symlink_status", at, error);
        }
        // A link has its own type in symlink_status, so one to a folder fails here, as does a
        // missing path.
        if (!fs::is_directory(status)) {
            throw ToolError("extraction parent must be a real directory: " + pathToUtf8(at));
        }
        // The root is its own parent, so without this stop the loop would not end.
        if (at == at.root_path() || !at.has_relative_path()) break;
    }
}

void requireNewExtractionDirectory(const fs::path& path) {
    requireRealParentDirectory(path.parent_path());
    bool existed = false;
    const int error = platform::makeFolder(path, existed);
    // A folder already there is told by `existed` with no error, hence the separate check below.
    if (error == EEXIST) {
        throw ToolError("extraction requires a new directory: " + pathToUtf8(path) + " exists and is not a folder");
    }
    if (error != 0) {
        throw ToolError("cannot create extraction folder " + pathToUtf8(path) + ": " +
                        std::error_code(error, std::generic_category()).message());
    }
    if (existed) throw ToolError("extraction requires a new directory: " + pathToUtf8(path));
}

}  // namespace ovl::image
