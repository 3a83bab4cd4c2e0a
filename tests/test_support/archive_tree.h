// Small files and folders for tests of the archive's lists: write a file (creating its
// folders), read one back, and the SHA-256 of a text.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/digest.h"

#include "file_contents.h"

namespace ovl::test {

inline void writeText(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string sha256Of(std::string_view text) { return core::sha256Hex(text.data(), text.size()); }

// The line a checksum list holds for a file of this content.
inline std::string listLine(std::string_view content, std::string_view path) {
    return sha256Of(content) + "  " + std::string(path) + "\n";
}

}  // namespace ovl::test
