// The names an extraction writes: an entry's path inside the image, component by component, as a
// path below the output's "files" folder. A component longer than the output filesystem holds
// (percent escapes and UTF-8 make names grow past 255 bytes) is shortened to a prefix and a
// digest of the whole component, unique in its folder, and so is one whose own name an earlier
// component's shortened name took; the report keeps the full path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ovl::files {

class ExtractionNames {
public:
    // `maxNameBytes`: the longest file name the output filesystem accepts.
    explicit ExtractionNames(std::size_t maxNameBytes);

    // The written path ('/'-separated, relative to "files") of an entry path. Paths are asked
    // for in the extraction's depth-first order, so only the names given out in the folders on
    // the way to the last path are kept: a folder's names go once a path outside it is asked
    // for, as the walk never comes back to it. While its folder is kept, the same entry path
    // maps to the same written path.
    std::string written(const std::string& entryPath);

private:
    // A folder on the way to the last path: where its entry path and written path end in
    // entryFolder_ and writtenFolder_, and the names given out in it.
    struct Folder {
        std::size_t entryLength = 0;
        std::size_t writtenLength = 0;
        // A component written under another name (too long, or its own name already given out to
        // another's shortened name) -> that name.
        std::unordered_map<std::string, std::string> shortened;
        // Names given out here -> whether given to the component of that very name.
        std::unordered_map<std::string, bool> taken;
    };

    // Makes the folder with entry path `folder` the last of folders_.
    void enter(std::string_view folder);
    // The written name of `component` in the last folder.
    std::string nameOf(std::string_view component);
    std::string shortened(const Folder& folder, const std::string& component) const;

    std::size_t maxNameBytes_;
    std::string entryFolder_;      // the entry path of the last folder
    std::string writtenFolder_;    // its written path
    std::vector<Folder> folders_;  // from "files" itself down to the last folder
};

}  // namespace ovl::files
