// A whole file read back by a test, in large pieces: a byte-at-a-time stream iterator costs
// seconds per fixture in the unoptimised and sanitizer builds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ovl::test {

template <typename Bytes>
Bytes readFileAs(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    Bytes bytes;
    constexpr std::size_t piece = 1 << 20;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error) bytes.reserve(static_cast<std::size_t>(size) + piece);
    for (;;) {
        const std::size_t have = bytes.size();
        bytes.resize(have + piece);
        in.read(reinterpret_cast<char*>(bytes.data() + have), static_cast<std::streamsize>(piece));
        const auto got = static_cast<std::size_t>(in.gcount());
        bytes.resize(have + got);
        if (got < piece) break;
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

inline std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
    return readFileAs<std::vector<std::uint8_t>>(path);
}

inline std::string readFileText(const std::filesystem::path& path) { return readFileAs<std::string>(path); }

}  // namespace ovl::test
