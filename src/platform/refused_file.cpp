/*
 * Builds the whole message from the refusal, the path and the optional kind before the ToolError
 * base is constructed, and keeps the refusal beside it so that a catcher can branch on the value
 * instead of the text.
 */
#include "platform/refused_file.h"

#include <string>

namespace ovl::platform {
namespace {

std::string refusalText(Refusal refusal, const std::filesystem::path& path, std::string_view kind) {
    switch (refusal) {
        case Refusal::throughLink:
            return "archive member path passes through a symbolic link: " + path.string();
        case Refusal::notRegularMember:
            return "archive member is not a regular file: " + path.string();
        case Refusal::foreignLinkedMember:
            if (!kind.empty()) {
                return "archive member is " + std::string(kind) +
                       " and is not owned by the archive folder's owner: " + path.string();
            }
            return "archive member has more than one link and is not owned by the archive folder's owner: " +
                   path.string();
        case Refusal::linkedFileInPlace:
            // Leaves the switch for the return below it, which also serves a value outside the
            // enumeration, so the function cannot end without a string.
            break;
    }
    return "refusing to write in place to a file with more than one link: " + path.string();
}

}  // namespace

RefusedFileError::RefusedFileError(Refusal refusal, const std::filesystem::path& path, std::string_view kind)
    : ToolError(refusalText(refusal, path, kind)), refusal_(refusal) {}

}  // namespace ovl::platform
