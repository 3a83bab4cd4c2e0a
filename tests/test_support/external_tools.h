// Running the external programs that make fixtures at test time (python3, qemu-img, ewfacquire).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>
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

// Fixtures made by `python3 tools/<script> <folder>`, kept in the build folder and shared by
// every test process (each test runs in a process of its own). The folder's name carries a hash
// of the script, so a changed script makes fresh fixtures. Returns an empty path, with the
// reason in `problem`, when python3 is missing or the script fails.
inline std::filesystem::path cachedFixtureFolder(const std::string& script, std::string& problem) {
    namespace fs = std::filesystem;
    if (!haveProgram("python3")) {
        problem = "skipped: python3 is not installed";
        return {};
    }
    const fs::path scriptPath = sourceRoot() / "tools" / script;
    std::ifstream in(scriptPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::size_t hash = std::hash<std::string>{}(text.str());
    const fs::path root = fs::path(OVL_TEST_BINARY_DIR) / "fixtures";
    const fs::path folder = root / (fs::path(script).stem().string() + "-" + std::to_string(hash));
    std::error_code ec;
    if (fs::is_directory(folder / "complete", ec)) return folder;
    fs::create_directories(root, ec);
    const fs::path work = root / (".work-" + std::to_string(::getpid()));
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    if (!runShell("python3 " + shellQuote(scriptPath.string()) + " " + shellQuote(work.string()))) {
        problem = "tools/" + script + " failed";
        fs::remove_all(work, ec);
        return {};
    }
    fs::create_directories(work / "complete", ec);
    fs::rename(work, folder, ec);  // another process may have won the race: use its folder
    if (ec) fs::remove_all(work, ec);
    // Fixtures of earlier versions of the script are of no further use.
    const std::string prefix = fs::path(script).stem().string() + "-";
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && entry.path() != folder) fs::remove_all(entry.path(), ec);
    }
    return folder;
}

}  // namespace ovl::test
