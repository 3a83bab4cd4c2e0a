// An archive folder in which someone who may write there planted a symbolic link, beside a
// folder outside it that holds the same names: tests run a function on the archive under its
// boundary and check that it refuses the link and touched nothing outside.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder_boundary.h"

#include "archive_tree.h"
#include "error_text.h"
#include "temp_dir.h"

namespace ovl::test {

enum class PlantedLink {
    folder,  // the archive is named through a link "v" to the outside folder
    file,    // the member itself is a link to the outside folder's file of that name
};

inline const char* plantedLinkName(PlantedLink kind) { return kind == PlantedLink::folder ? "folder link" : "file link"; }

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
    std::filesystem::path given(PlantedLink kind) const { return kind == PlantedLink::folder ? archive / "v" : archive; }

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

inline std::string linkRefusal(const std::filesystem::path& path) {
    return "archive member path passes through a symbolic link: " + path.string();
}

}  // namespace ovl::test
