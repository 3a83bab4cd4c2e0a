// The entry name of an HFS or HFS+ catalog name: HFS+ names (UTF-16BE, kept in the decomposed
// form they are stored in) become UTF-8, plain HFS names stay bytes (no code page is assumed);
// bytes that cannot stand in an extracted file name are written as %XX.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovl::fs::hfs {

// `name` holds the stored name: UTF-16BE units for HFS+, bytes for HFS. Throws "truncated HFS
// Unicode name", "invalid HFS Unicode name" or "unrepresentable HFS name".
std::string safeHfsName(std::span<const std::uint8_t> name, bool isPlus);

}  // namespace ovl::fs::hfs
