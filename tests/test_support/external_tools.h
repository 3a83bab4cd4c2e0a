// Running the external programs that make fixtures at test time (python3, qemu-img, ewfacquire).
#pragma once

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "file_contents.h"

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

// Standard output of a shell command; empty when it failed.
inline std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    return ::pclose(pipe) == 0 ? out : std::string();
}

// Single-quoted for the shell.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

inline void writeWholeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Fixtures made by `python3 tools/<script> <folder>`, made once and shared by every test process
// (each test runs in a process of its own) through tools/fixture_cache.py, in the folder
// OVL_FIXTURE_CACHE names or else in the build folder. Returns an empty path, with the reason in
// `problem`, when python3 is missing or the script fails.
inline std::filesystem::path cachedFixtureFolder(const std::string& script, std::string& problem) {
    if (!haveProgram("python3")) {
        problem = "skipped: python3 is not installed";
        return {};
    }
    const char* shared = std::getenv("OVL_FIXTURE_CACHE");
    const std::filesystem::path root = shared != nullptr && *shared != '\0'
                                           ? std::filesystem::path(shared)
                                           : std::filesystem::path(OVL_TEST_BINARY_DIR) / "fixtures";
    const std::string command = "python3 " + shellQuote((sourceRoot() / "tools" / "fixture_cache.py").string()) + " " +
                                shellQuote(script) + " " + shellQuote(root.string());
    std::string folder;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char piece[4096];
        while (std::fgets(piece, sizeof piece, pipe) != nullptr) folder += piece;
        if (::pclose(pipe) != 0) folder.clear();
    }
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    if (folder.empty()) {
        problem = "tools/" + script + " failed";
        return {};
    }
    return folder;
}

}  // namespace ovl::test
