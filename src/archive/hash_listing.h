// Hash listings in the text form of common checksum tools ("<hex>  <path>", "<hex> *<path>" or
// "<hex> <path>"), in SHA-256, SHA-1 or MD5: the algorithm names, the listing file names of an
// archive, and the tolerant reader used for a provider's listing and the archive's own.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest.h"

namespace ovl::archive {

// A listing: path ('/' separators) to lower-case hex digest, ordered by the path's bytes.
using HashListing = std::map<std::string, std::string>;

// A listing larger than this is not read.
inline constexpr std::size_t kMaxHashListingBytes = std::size_t{256} << 20;

// The digits of a digest in hex: 64, 40 or 32 (an unknown value counts as SHA-256).
std::size_t hashHexLength(core::HashAlgorithm algorithm);
// "MANIFEST." + the algorithm's text name.
std::string hashListingFileName(core::HashAlgorithm algorithm);

// Backslashes become '/', every leading "./" goes, and one trailing carriage return.
std::string normalizeListingPath(std::string_view path);

// Parses a listing. Skips empty lines and lines starting with '#'; hex digits of either case;
// a later line for the same path wins. Throws ToolError label + " line " + N + ": expected
// '<name hex>  <path>'", ": not a " + name + " listing" or ": no path".
HashListing parseHashListing(std::string_view text, core::HashAlgorithm algorithm, std::string_view label);

}  // namespace ovl::archive
