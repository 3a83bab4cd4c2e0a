// Running the external programs that make fixtures at test time (python3, qemu-img, ewfacquire).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ovl::test {

// The folder of the project's sources, found from this header's own path.
inline std::filesystem::path sourceRoot() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// True when the program is found on PATH.
inline bool haveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string list = path;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / name;
        std::error_code ignored;
        if (std::filesystem::is_regular_file(candidate, ignored)) return true;
        start = end + 1;
    }
    return false;
}

// Runs a shell command line; true when it exited with 0.
inline bool runShell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Single-quoted for the shell.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

inline std::vector<unsigned char> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeWholeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ovl::test
