/*
 * Checks text given as archive paths and digests and returns it in one normal form: paths with '/'
 * separators, digests in lower case. The text rules touch no disk; resolving a member applies them
 * first, then walks its folders on disk looking for links, and ends with a containment test. The
 * key functions fold case after the same checks, so spellings that differ only in case share a
 * key.
 */
#include "archive/archive_path_rules.h"

#include <array>
#include <filesystem>

#include "archive/path_containment.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::archive {
namespace {

[[noreturn]] void fail(std::string_view label, std::string_view rule) {
    throw ToolError(std::string(label) + std::string(rule));
}

bool isWindowsInvalid(char c) {
    return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

}  // namespace

bool isReservedDeviceName(std::u16string_view component) {
    static const std::array<std::u16string_view, 22> kReserved = {
        u"con",  u"prn",  u"aux",  u"nul",  u"com1", u"com2", u"com3", u"com4", u"com5", u"com6", u"com7",
        u"com8", u"com9", u"lpt1", u"lpt2", u"lpt3", u"lpt4", u"lpt5", u"lpt6", u"lpt7", u"lpt8", u"lpt9"};
    // Only the part before the first dot counts: "NUL.tar.gz" gives "nul" and is reserved, while
    // "com10" matches no entry. Without a dot the whole component is compared.
    const std::u16string stem = core::foldPathCase(component.substr(0, component.find(u'.')));
    for (const std::u16string_view name : kReserved) {
        if (stem == name) return true;
    }
    return false;
}

std::u16string utf8ToWideChecked(std::string_view text, std::string_view label) {
    // Empty text is no error here; a caller that needs some text must check for it first.
    if (text.empty()) return {};
    if (text.size() > 2147483647u) fail(label, " is too long");
    if (!core::isValidUtf8(text)) fail(label, " is not valid UTF-8");
    return core::utf8ToWide(text);
}

std::string validateRelativePath(std::string_view text, std::string_view label) {
    if (text.empty()) fail(label, " is empty");
    if (text.size() > kMaxMemberPathBytes) fail(label, " is too long");
    const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    if (isSeparator(text.front()) || isSeparator(text.back())) {
        fail(label, " must be a non-empty relative file path");
    }
    std::string normal(text);
    for (char& c : normal) {
        // Where char is signed, the bytes of a non-ASCII character are negative and would pass for
        // control characters without this cast.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) fail(label, " contains a control character");
        if (isWindowsInvalid(c)) fail(label, " contains a Windows-invalid filename character");
        // Done before the split below, so that "a\..\b" yields the component ".." and is refused.
        if (c == '\\') c = '/';
    }
    std::size_t start = 0;
    // For "a/b.txt" the first round takes "a" (end 1), the second starts at 2, finds no separator,
    // checks "b.txt" and leaves the loop.
    for (;;) {
        const std::size_t end = normal.find('/', start);
        const std::string_view component =
            std::string_view(normal).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty()) fail(label, " contains an empty path component");
        if (component == "." || component == "..") fail(label, " contains a traversal path component");
        // Windows drops trailing dots and spaces, so "a." and "a" would name one file there.
        if (component.back() == ' ' || component.back() == '.') {
            fail(label, " contains a Windows-ambiguous path component");
        }
        const std::u16string wide = utf8ToWideChecked(component, "relative path component");
        if (isReservedDeviceName(wide)) fail(label, " contains a reserved Windows device name");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    utf8ToWideChecked(normal, label);
    const std::filesystem::path asPath(normal);
    if (asPath.empty() || asPath.has_root_name() || asPath.has_root_directory()) {
        fail(label, " is not a relative path");
    }
    return normal;
}

std::string normalizeSha256Hex(std::string_view text, std::string_view label) {
    std::string out(text);
    bool ok = out.size() == 64;
    for (char& c : out) {
        // Lowered before the digit test, so digests given in either case come out as the same text
        // and compare equal as strings.
        c = core::lowerAsciiLetter(c);
        if (core::hexDigitValue(c) < 0) ok = false;
    }
    if (!ok) fail(label, " must be exactly 64 hexadecimal characters");
    return out;
}

// The key is made from the text alone: "a/./b/" gives "a/b", but a folder reached through a link
// keeps a key other than its target's. The root keeps its only slash.
std::string directoryKey(const std::filesystem::path& directory) {
    std::string key = directory.lexically_normal().native();
    // "a/b/" and "a/b" name one folder.
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

std::filesystem::path resolveArchiveMember(const std::filesystem::path& archiveDir, std::string_view member) {
    const std::string normal = validateRelativePath(member, "archive member path");
    const std::filesystem::path joined = archiveDir / core::pathFromUtf8(normal);
    // A link on the way is refused as such, whether or not it leads out of the folder: nothing
    // inside an archive is reached through one. The member itself is never followed by the open
    // that reaches it, whose caller reports it in its own terms.
    const std::filesystem::path folders = core::pathFromUtf8(normal).parent_path();
    // A validated name with no folder lies in the archive folder itself: nothing to walk, and
    // nothing to resolve by name (a worker handed the folder open may not reach it by name).
    if (folders.empty()) return joined;
    std::filesystem::path step = archiveDir;
    for (const std::filesystem::path& component : folders) {
        step /= component;
        platform::FileStatus status;
        int error = 0;
        try {
            error = platform::fileStatus(step, status);
        } catch (const platform::RefusedFileError&) {
            // A refused step is handled as a link, so it ends in the same ToolError below.
            status.kind = platform::FileStatus::Kind::link;
        }
        if (status.kind == platform::FileStatus::Kind::link) {
            throw ToolError("archive member path passes through a symbolic link: " + core::pathToUtf8(joined));
        }
        // A missing folder ends the walk without an error, as nothing below it exists to be a
        // link; a member not yet on disk can still be resolved.
        if (error != 0 || status.kind != platform::FileStatus::Kind::folder) break;
    }
    if (!isPathInside(joined.parent_path(), archiveDir)) {
        throw ToolError("archive member path escapes the archive: " + normal);
    }
    return joined;
}

// A failed status is returned as its error code for the caller to judge. A link outside the
// boundary is not refused: it comes back with 0 and its kind in the status.
int memberStatusRefusingItsLink(const std::filesystem::path& path, platform::FileStatus& status) {
    const int error = platform::fileStatus(path, status);
    if (error == 0 && status.kind == platform::FileStatus::Kind::link && platform::isInsideBoundary(path)) {
        throw ToolError("archive member is a symbolic link, not a file: " + core::pathToUtf8(path));
    }
    return error;
}

bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& directory) {
    try {
        return liesWithin(path, directory);
    } catch (const std::filesystem::filesystem_error&) {
        // A path whose place cannot be determined counts as outside, which makes
        // resolveArchiveMember refuse it.
        return false;
    }
}

// Invalid UTF-8 throws before folding; converted to replacement characters, different texts could
// otherwise share a key.
std::u16string foldedUtf8Key(std::string_view text) {
    return core::foldPathCase(utf8ToWideChecked(text, "UTF-8 text"));
}

// "Docs\A.txt" and "docs/a.txt" get the same key. Unlike foldedUtf8Key, this throws for empty text
// and for anything that is no valid member path.
std::u16string memberPathKey(std::string_view path) {
    return foldedUtf8Key(validateRelativePath(path, "relative path"));
}

}  // namespace ovl::archive
