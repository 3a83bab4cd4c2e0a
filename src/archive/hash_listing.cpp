/*
 * Turns the text of a checksum listing into a map from path to lower-case digest, one line at a
 * time. Paths are stored as normalizeListingPath returns them, so a lookup has to use the same
 * form. The first bad line throws, and no partial listing comes back.
 */
#include "archive/hash_listing.h"

#include "base/tool_error.h"
#include "core/text.h"

namespace ovl::archive {

std::size_t hashHexLength(core::HashAlgorithm algorithm) { return 2 * core::digestByteLength(algorithm); }

std::string hashListingFileName(core::HashAlgorithm algorithm) {
    return "MANIFEST." + std::string(core::digestTextName(algorithm));
}

std::string normalizeListingPath(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    // Counts the whole run of "./" before erasing it once: "././a" gives start 4 and leaves "a".
    std::size_t start = 0;
    while (out.compare(start, 2, "./") == 0) start += 2;
    out.erase(0, start);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

HashListing parseHashListing(std::string_view text, core::HashAlgorithm algorithm, std::string_view label) {
    const std::size_t digits = hashHexLength(algorithm);
    const std::string name(core::digestTextName(algorithm));
    HashListing listing;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;

        const std::string where = std::string(label) + " line " + std::to_string(number) + ": ";
        // This length check is what makes reading line[digits] and line[digits + 1] below valid.
        if (line.size() < digits + 2) throw ToolError(where + "expected '<" + name + " hex>  <path>'");
        std::string digest(line.substr(0, digits));
        for (char& c : digest) {
            c = core::lowerAsciiLetter(c);
            if (core::hexDigitValue(c) < 0) throw ToolError(where + "not a " + name + " listing");
        }
        if (line[digits] != ' ') throw ToolError(where + "not a " + name + " listing");
        // A second space or a '*' belongs to the separator. For SHA-256 the path then starts at
        // index 66, and after a single space at 65.
        const std::size_t pathStart = line[digits + 1] == ' ' || line[digits + 1] == '*' ? digits + 2 : digits + 1;
        std::string path = normalizeListingPath(line.substr(pathStart));
        if (path.empty()) throw ToolError(where + "no path");
        listing.insert_or_assign(std::move(path), std::move(digest));
    }
    return listing;
}

}  // namespace ovl::archive
