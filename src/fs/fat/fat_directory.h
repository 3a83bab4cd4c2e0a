// Decoding of one FAT directory's 32-byte entries into listed files, block by block, so that a
// long name may continue across a cluster boundary and the limits count the whole directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/image_file.h"

namespace ovl::fs::fat {

inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{32} << 20;
inline constexpr std::size_t kMaxDirectoryEntries = 100000;

class FatDirectoryDecoder {
public:
    // `root`: the directory is the volume's root, which has no "." and ".." links; on FAT32 the
    // high half of each first cluster number is taken from the entry too. Each entry's path is
    // its name alone: the caller, who knows the directory's path, puts it in front.
    FatDirectoryDecoder(bool root, bool fat32);

    // Decodes the next block of the directory; false once the end-of-directory mark is met, after
    // which nothing more belongs to the directory. Throws "directory exceeds the 32 MiB reader
    // limit", "unsafe or ambiguous FAT filename" or "directory exceeds the entry limit".
    bool decode(std::span<const std::uint8_t> block);

    std::vector<fs::ImageFile>& entries() { return entries_; }

private:
    void longNameEntry(const std::uint8_t* entry);
    void shortEntry(const std::uint8_t* entry);
    std::string takeLongName(const std::uint8_t* entry, std::string& note);
    bool isDirectoryLink(const std::string& name, std::uint8_t attributes) const;

    bool root_;
    bool fat32_;
    std::uint64_t bytesSeen_ = 0;
    std::uint64_t slot_ = 0;  // index of the entry being decoded in the whole directory
    std::vector<fs::ImageFile> entries_;
    std::unordered_set<std::string> takenNames_;  // ASCII-lower-cased
    // The long-name run being collected, if any.
    bool pending_ = false;
    std::u16string pendingUnits_;
    std::uint32_t expectedSequence_ = 0;
    std::uint8_t runChecksum_ = 0;
};

}  // namespace ovl::fs::fat
