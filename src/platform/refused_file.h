// What the platform's path functions refuse to touch, thrown rather than returned: a caller
// cannot take a planted link or pipe for a missing or unreadable file, nor forget to check for
// one. The message is the whole report and names the path.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/tool_error.h"

namespace ovl::platform {

enum class Refusal {
    // A path inside a boundary that passes through a symbolic link, the last component included:
    // "archive member path passes through a symbolic link: " + the path.
    throughLink,
    // A member inside a boundary opened for reading that is no regular file (a pipe, a socket, a
    // device), learnt without blocking: "archive member is not a regular file: " + the path.
    notRegularMember,
    // A member inside a boundary that root opens for reading, with more than one link and another
    // owner than the boundary's folder: the folder's owner may have linked a file of someone
    // else's into it. "archive member has more than one link and is not owned by the archive
    // folder's owner: " + the path; for a member that is no regular file (a folder, whose other
    // links are its subfolders' names for it), "archive member is " + what it is + " and is not
    // owned by the archive folder's owner: " + the path.
    foreignLinkedMember,
    // A file opened to be written in place (appended to, rewritten) that has more than one link:
    // the write would reach every other name of it. "refusing to write in place to a file with
    // more than one link: " + the path.
    linkedFileInPlace,
};

class RefusedFileError : public ToolError {
public:
    // `kind`: what the member is when it is no regular file (entryKindText), else empty.
    RefusedFileError(Refusal refusal, const std::filesystem::path& path, std::string_view kind = {});
    Refusal refusal() const { return refusal_; }

private:
    Refusal refusal_;
};

}  // namespace ovl::platform
