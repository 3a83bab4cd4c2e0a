// Links that someone able to write in an archive folder planted there, and what they reach
// outside it: a test plants them, runs the capture's code inside the folder's boundary, and
// checks that the refusal names the path and that nothing outside was read into, written or
// removed.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "test_support/file_contents.h"

namespace ovl::test {

class PlantedLinks {
public:
    // `outside` holds a file and a folder with a file, beside the archive folder.
    explicit PlantedLinks(const std::filesystem::path& archive)
        : archive_(archive), outside_(archive.parent_path() / (archive.filename().string() + "-outside")) {
        std::filesystem::create_directories(outside_ / "folder");
        std::ofstream(outside_ / "file", std::ios::binary) << "outside file\n";
        std::ofstream(outside_ / "folder" / "file", std::ios::binary) << "outside folder's file\n";
        before_ = outsideContents();
    }
    ~PlantedLinks() {
        std::error_code ignored;
        std::filesystem::remove_all(outside_, ignored);
    }
    PlantedLinks(const PlantedLinks&) = delete;
    PlantedLinks& operator=(const PlantedLinks&) = delete;

    // A link at `relative` (inside the archive folder) to the outside file, or to the outside
    // folder; whatever stood there goes first. Returns the link's path.
    std::filesystem::path toFile(const std::filesystem::path& relative) const { return plant(relative, outside_ / "file"); }
    std::filesystem::path toFolder(const std::filesystem::path& relative) const {
        return plant(relative, outside_ / "folder");
    }

    const std::filesystem::path& outside() const { return outside_; }
    bool outsideUntouched() const { return outsideContents() == before_; }

    static std::string refusal(const std::filesystem::path& path) {
        return "archive member path passes through a symbolic link: " + path.string();
    }

private:
    std::filesystem::path plant(const std::filesystem::path& relative, const std::filesystem::path& target) const {
        const std::filesystem::path link = archive_ / relative;
        std::filesystem::remove_all(link);
        std::filesystem::create_symlink(target, link);
        return link;
    }

    std::map<std::string, std::string> outsideContents() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside_)) {
            const std::string name = std::filesystem::relative(entry.path(), outside_).string();
            files[name] = entry.is_regular_file() ? readFileText(entry.path()) : "(folder)";
        }
        return files;
    }

    std::filesystem::path archive_;
    std::filesystem::path outside_;
    std::map<std::string, std::string> before_;
};

}  // namespace ovl::test
