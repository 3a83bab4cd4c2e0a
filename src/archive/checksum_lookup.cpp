/*
 * Answers whether a file or a block of bytes matches the digest that the archive's checksum list
 * holds for its path. Both checks start with the lookup, which normalises and tests the path,
 * reads the list within its size limit, parses it strictly and searches it for an exact match. One
 * check then hashes bytes the caller already holds; the other opens the file below the archive
 * folder and hashes it through that handle. The list is read and parsed anew for each lookup, with
 * nothing kept between calls.
 */
#include "archive/checksum_lookup.h"

#include <cerrno>
#include <system_error>

#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/digest.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::archive {
namespace {

// The path with '/' separators and "." and ".." resolved, as the list would name it.
std::string normalizedText(const std::filesystem::path& relPath) {
    return std::filesystem::path(core::portablePathText(relPath)).lexically_normal().generic_string();
}

bool isSafeLookupPath(const std::string& text) {
    // Normalising leaves ".." only at the front of a relative path, so the start is enough to see
    // an escape: "a/../../x" becomes "../x", and "a/.." becomes ".", the archive itself.
    if (text.empty() || text == "." || text == ".." || text.starts_with("../")) return false;
    return isSafeListedPath(text);
}

}  // namespace

bool lookupChecksumEntry(const std::filesystem::path& archiveDir, const std::filesystem::path& relPath,
                         std::string& outDigest, std::string& outError) {
    outDigest.clear();
    outError.clear();
    const std::string wanted = normalizedText(relPath);
    if (!isSafeLookupPath(wanted)) {
        outError = "unsafe archive-relative checksum path: " + wanted;
        return false;
    }
    std::string text;
    int error = 0;
    BoundedReadStatus read = BoundedReadStatus::ok;
    try {
        read = readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, error);
    } catch (const platform::RefusedFileError& refusal) {
        outError = refusal.what();
        return false;
    }
    switch (read) {
        case BoundedReadStatus::ok:
            break;
        case BoundedReadStatus::cannotOpen:
            outError = "MANIFEST.sha256 is missing or unreadable";
            return false;
        case BoundedReadStatus::readError:
            outError = "error reading MANIFEST.sha256";
            return false;
        case BoundedReadStatus::tooLarge:
            outError = "MANIFEST.sha256 is too large to be a checksum list";
            return false;
    }
    const auto lines = parseStrictChecksumList(text, outError);
    // The parser clears the reason on entry, so text here means a bad line, and one anywhere in
    // the list fails the lookup, even when the wanted line is sound.
    if (!outError.empty()) return false;
    for (const auto& line : lines) {
        // Listed paths are compared as written, without normalising: a line for "./x" is not found
        // by "x".
        if (line.path == wanted) {
            // Copied because the line's views point into the local text, which ends with this
            // call.
            outDigest = std::string(line.digest);
            return true;
        }
    }
    outError = "MANIFEST.sha256 has no entry for " + wanted;
    return false;
}

bool checkStoredChecksum(const std::filesystem::path& archiveDir, const std::filesystem::path& relPath,
                         const void* bytes, std::size_t size, std::string& outError) {
    std::string listed;
    if (!lookupChecksumEntry(archiveDir, relPath, listed, outError)) return false;
    if (core::sha256Hex(bytes, size) != listed) {
        outError = "stored SHA-256 mismatch for " + core::portablePathText(relPath);
        return false;
    }
    return true;
}

bool verifyChecksummedFile(const std::filesystem::path& archiveDir, const std::filesystem::path& relPath,
                           std::string& outError) {
    std::string listed;
    if (!lookupChecksumEntry(archiveDir, relPath, listed, outError)) return false;
    // The normalised name that matched the list is also the one opened, so digest and file belong
    // to one path.
    const std::string text = normalizedText(relPath);
    // Opened through the folder, never by a resolved name: a link inside the archive must not
    // lead to a file outside it, and a folder handed over as /proc/self/fd/N resolves to a name
    // that its reader may not be let through.
    platform::FileHandle file;
    int openError = 0;
    try {
        openError = platform::openBelowFolder(archiveDir, std::filesystem::path(text), file);
    } catch (const platform::RefusedFileError& refusal) {
        outError = refusal.what();
        return false;
    }
    // Tested ahead of the general case so that a path leading out of the folder is reported as
    // unsafe, not as missing.
    if (openError == EXDEV) {
        outError = "unsafe archive-relative checksum path: " + text;
        return false;
    }
    if (openError != 0) {
        outError = "checksummed file is missing or not regular: " + text;
        // The message already says what this code means; other codes add the system's text.
        if (openError != platform::notRegularFile) {
            outError += " (" + std::error_code(openError, std::generic_category()).message() + ")";
        }
        return false;
    }
    try {
        if (sha256OpenFile(file.get(), archiveDir / std::filesystem::path(text)) != listed) {
            outError = "stored SHA-256 mismatch for " + text;
            return false;
        }
    } catch (const ToolError& e) {
        outError = e.what();
        return false;
    }
    return true;
}

}  // namespace ovl::archive
