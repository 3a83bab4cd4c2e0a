// The names an extraction writes: an entry's path inside the image, component by component, as a
// path below the output's "files" folder. A component longer than the output filesystem holds
// (percent escapes and UTF-8 make names grow past 255 bytes) is shortened to a prefix and a
// digest of the whole component, unique in its folder; the report keeps the full path.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ovl::files {

class ExtractionNames {
public:
    // `maxNameBytes`: the longest file name the output filesystem accepts.
    explicit ExtractionNames(std::size_t maxNameBytes);

    // The written path ('/'-separated, relative to "files") of an entry path. The same entry
    // path always maps to the same written path.
    std::string written(const std::string& entryPath);

private:
    std::string shortened(const std::string& writtenParent, const std::string& component);

    std::size_t maxNameBytes_;
    std::unordered_map<std::string, std::string> written_;  // entry path -> written path
    std::unordered_set<std::string> taken_;                 // written paths handed out
};

}  // namespace ovl::files
