// An archive folder beside a folder outside it, for tests of what integrity code does with links
// planted in the archive: the refusal text they must give, and a record of everything outside so
// that a test can tell nothing there was read into the archive, written, created or removed.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "file_contents.h"
#include "temp_dir.h"

namespace ovl::test {

struct PlantedLinks {
    TempDir dir;
    std::filesystem::path archive = dir.path() / "archive";
    std::filesystem::path outside = dir.path() / "outside";

    PlantedLinks() {
        std::filesystem::create_directories(archive);
        std::filesystem::create_directories(outside);
    }

    // A link at archive/name leading to `target`.
    std::filesystem::path plant(const std::filesystem::path& name, const std::filesystem::path& target) const {
        std::filesystem::create_symlink(target, archive / name);
        return archive / name;
    }

    // Every file below `outside` with its bytes.
    std::map<std::string, std::string> outsideFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(outside).string()] = readFileText(entry.path());
        }
        return files;
    }
};

inline std::string linkRefusal(const std::filesystem::path& path) {
    return "archive member path passes through a symbolic link: " + path.string();
}

}  // namespace ovl::test
