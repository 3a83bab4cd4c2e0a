// Everything below a folder as a test compares it before and after a command: each file with
// its bytes and each folder marked, by their paths relative to the folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "test_support/file_contents.h"

namespace ovl::test {

inline std::map<std::string, std::string> folderContents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        contents[name] = entry.is_directory() && !entry.is_symlink() ? "(folder)" : readFileText(entry.path());
    }
    return contents;
}

}  // namespace ovl::test
