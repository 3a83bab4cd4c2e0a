// Links planted in an archive folder by someone who may write there, and what they reach outside
// it, for tests of code that must refuse them: the refusal text, and records of everything outside
// so that a test can tell nothing there was read into the archive, written, created or removed.
// PlantedLinks makes a fresh archive folder with an outside folder beside it; LinksPlantedIn plants
// links into an archive folder a test already has; PlantedArchive holds the same names inside and
// outside and plants one link, for a table of functions run within the folder's boundary.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/file_contents.h"
#include "test_support/temp_dir.h"

namespace ovl::test {

inline std::string linkRefusal(const std::filesystem::path& path) {
    return "archive member path passes through a symbolic link: " + path.string();
}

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

// An existing archive folder with a folder "<archive>-outside" beside it, holding a file and a
// folder with a file; removed with the object.
class LinksPlantedIn {
public:
    // `outside` holds a file and a folder with a file, beside the archive folder.
    explicit LinksPlantedIn(const std::filesystem::path& archive)
        : archive_(archive), outside_(archive.parent_path() / (archive.filename().string() + "-outside")) {
        std::filesystem::create_directories(outside_ / "folder");
        std::ofstream(outside_ / "file", std::ios::binary) << "outside file\n";
        std::ofstream(outside_ / "folder" / "file", std::ios::binary) << "outside folder's file\n";
        before_ = outsideContents();
    }
    ~LinksPlantedIn() {
        std::error_code ignored;
        std::filesystem::remove_all(outside_, ignored);
    }
    LinksPlantedIn(const LinksPlantedIn&) = delete;
    LinksPlantedIn& operator=(const LinksPlantedIn&) = delete;

    // A link at `relative` (inside the archive folder) to the outside file, or to the outside
    // folder; whatever stood there goes first. Returns the link's path.
    std::filesystem::path toFile(const std::filesystem::path& relative) const {
        return plant(relative, outside_ / "file");
    }
    std::filesystem::path toFolder(const std::filesystem::path& relative) const {
        return plant(relative, outside_ / "folder");
    }

    const std::filesystem::path& outside() const { return outside_; }
    bool outsideUntouched() const { return outsideContents() == before_; }

    static std::string refusal(const std::filesystem::path& path) { return linkRefusal(path); }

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

enum class PlantedLink {
    folder,  // the archive is named through a link "v" to the outside folder
    file,    // the member itself is a link to the outside folder's file of that name
};

inline const char* plantedLinkName(PlantedLink kind) {
    return kind == PlantedLink::folder ? "folder link" : "file link";
}

struct PlantedArchive {
    TempDir dir;
    std::filesystem::path archive = dir.path() / "archive";
    std::filesystem::path outside = dir.path() / "outside";

    // Both folders get `files` (outside with other bytes); the link is planted for `member`.
    PlantedArchive(const std::vector<std::pair<std::string, std::string>>& files, const std::string& member,
                   PlantedLink kind) {
        std::filesystem::create_directories(archive);
        std::filesystem::create_directories(outside);
        for (const auto& [name, text] : files) {
            writeText(archive / name, text);
            writeText(outside / name, "outside " + text);
        }
        if (kind == PlantedLink::folder) {
            std::filesystem::create_directory_symlink(outside, archive / "v");
        } else {
            std::filesystem::remove_all(archive / member);
            std::filesystem::create_symlink(outside / member, archive / member);
        }
    }

    // The folder the function under test is given: the archive, or the link into the outside.
    std::filesystem::path given(PlantedLink kind) const {
        return kind == PlantedLink::folder ? archive / "v" : archive;
    }

    // Every file below the outside folder with its bytes, to show that nothing there changed.
    std::map<std::string, std::string> outsideState() const {
        std::map<std::string, std::string> state;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
            state[entry.path().lexically_relative(outside).string()] =
                entry.is_regular_file() ? readFileText(entry.path()) : std::string("<folder>");
        }
        return state;
    }
};

// What `action` throws (errorOf) when it is given the folder for `kind` within the archive's
// boundary, as a command runs it, with a work folder beside the archive; what lies outside must
// be as it was.
inline std::string errorWithinBoundary(
    const PlantedArchive& planted, PlantedLink kind,
    const std::function<void(const std::filesystem::path& dir, const std::filesystem::path& work)>& action) {
    const auto before = planted.outsideState();
    const platform::FolderBoundary boundary(planted.archive);
    EXPECT_EQ(boundary.error(), 0);
    const std::string error = errorOf([&] { action(planted.given(kind), planted.dir.path()); });
    EXPECT_EQ(planted.outsideState(), before);
    return error;
}

}  // namespace ovl::test
