// The names a recovery set gives the files it protects, read the way any PAR2 program handed the
// set reads it (every file it may load, every intact file description packet of any set), held
// against the one name the set may give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovl::integrity::par2 {

struct Par2DescribedNames {
    std::vector<std::filesystem::path> files;  // the set files read, in order
    std::uint64_t descriptions = 0;            // intact file description packets
    bool foreign = false;                      // one of them names anything but the expected name
    std::string foreignName;                   // the first such name
    bool mainFound = false;                    // an intact Main packet was seen
    std::string irregularName;                 // the first name beside the set a PAR2 program loads
                                               // that is no regular file (a link, a pipe), not read
};

// The largest file description body read: far beyond any name a set of this program carries.
inline constexpr std::uint64_t kPar2DescriptionBodyLimit = 1u << 16;

// Reads the set file and every regular file of its folder named <stem>.<anything>.par2, the
// extension in any case (the files par2cmdline loads beside the one it is given; stem: the set's
// file name without ".par2"). "no PAR2 files found for " + path when there is none; a file that
// cannot be read, a malformed description body or one above kPar2DescriptionBodyLimit ("PAR2
// file description in " + path + " is longer than 65536 bytes") throws ToolError.
Par2DescribedNames readPar2DescribedNames(const std::filesystem::path& setPath, const std::string& expectedName);

}  // namespace ovl::integrity::par2
