// The listing of one ext directory: its records block by block, with their checksums, either
// from every block (linear directories) or from the leaves its hashed index names (htree), whose
// hash is never computed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/ext/ext_inode.h"
#include "fs/ext/ext_superblock.h"
#include "fs/image_file.h"

namespace ovl::fs::ext {

inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxDirectoryEntries = 100000;
inline constexpr std::size_t kMaxVisitedIndexBlocks = 65536;

// The entry name of a directory record's name bytes: the shared byte-name escaping; throws
// "unrepresentable ext filename".
std::string safeExtName(std::span<const std::uint8_t> name);

class ExtDirectoryListing {
public:
    // The entry of inode `number` at `path`; throws when the inode cannot be read.
    using EntryMaker = std::function<fs::ImageFile(std::uint32_t number, const std::string& path)>;
    // One whole block of the directory by its logical number.
    using BlockReader = std::function<std::vector<std::uint8_t>(std::uint64_t logical)>;

    ExtDirectoryListing(const ExtSuperblock& superblock, const Inode& directory, std::string path, EntryMaker makeEntry,
                        BlockReader readBlock);

    // Checks logical block 0 of an htree directory and walks its index down to every leaf.
    void readIndexed();
    // Appends the entries of one linear or leaf block; the first block of a linear directory is
    // the one given first.
    void parseDirectoryBlock(std::span<const std::uint8_t> block);
    // The entries sorted by path bytes.
    std::vector<fs::ImageFile> take();

private:
    void walkDirectoryIndex(std::span<const std::uint8_t> block, std::size_t offset, std::uint32_t levelsBelow);

    const ExtSuperblock& sb_;
    const Inode& directory_;
    std::string path_;
    EntryMaker makeEntry_;
    BlockReader readBlock_;
    std::unordered_set<std::string> names_;
    bool linksPending_ = true;  // the next block parsed is the one holding "." and ".."
    std::unordered_set<std::uint64_t> visited_;
    std::vector<fs::ImageFile> entries_;
};

}  // namespace ovl::fs::ext
