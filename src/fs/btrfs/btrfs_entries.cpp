// Entries, identities, directory listings and path resolution of the Btrfs reader.
#include <algorithm>
#include <cstring>

#include "core/control.h"
#include "fs/btrfs/btrfs_reader.h"
#include "fs/byte_entry_name.h"
#include "fs/image_path.h"

namespace ovl::fs::btrfs {
namespace {

// The kinds keep placeholder keys apart from inode keys, whose other fields could hold the same
// numbers.
constexpr std::uint64_t kEntryInode = 0;
constexpr std::uint64_t kEntryPlaceholder = 1;
constexpr std::uint64_t kSubvolumeRootInode = 256;

}  // namespace

// Gives each distinct key a small number that stays the same for later calls. Hard links to one
// inode share an identity, because the path is not part of the key.
std::uint64_t BtrfsReader::entryIdentity(const BtrfsEntryKey& key) {
    if (const auto found = identityMap_.find(key); found != identityMap_.end()) return found->second;
    if (identities_.size() >= kMaxIdentities) throw ToolError("Btrfs reader limit of 200,000 entries exceeded");
    identities_.push_back(key);
    // The size after the append is the new key's position counted from one, so the first key gets
    // 1 and 0 stays free to mean no entry.
    identityMap_.emplace(key, identities_.size());
    return identities_.size();
}

const BtrfsEntryKey& BtrfsReader::identityKey(std::uint64_t identity) const {
    if (identity == 0 || identity > identities_.size()) throw ToolError("unknown Btrfs entry identity");
    return identities_[identity - 1];
}

// Throws for an absent inode. makeImageFile turns that into a reason on the entry, while list and
// layout let it reach their caller.
InodeItem BtrfsReader::inodeItem(std::uint64_t treeId, std::uint64_t inode) {
    std::vector<std::uint8_t> item;
    if (!search(tree(treeId), {inode, kInodeItem, 0}, item))
        throw ToolError("Btrfs directory references a missing inode");
    return parseInodeItem(item.data(), static_cast<std::uint32_t>(item.size()));
}

// Builds an entry and, for a regular file, checks that its extents can be mapped, so a listing
// already shows which files cannot be read. Damage found in the inode or the extents becomes the
// entry's reason instead of an exception. The hint decides the directory flag only while the inode
// has not been read.
fs::ImageFile BtrfsReader::makeImageFile(std::uint64_t treeId, std::uint64_t inode, const std::string& path,
                                         bool directoryHint, std::uint64_t* listingBudget) {
    fs::ImageFile file;
    file.path = path;
    file.identity = entryIdentity({kEntryInode, treeId, inode, 0});
    file.directory = directoryHint;
    try {
        const InodeItem item = inodeItem(treeId, inode);
        file.size = item.size;
        file.directory = item.directory;
        file.modifiedUnix = item.modified;
        file.unsupportedReason = item.unsupportedReason;
        file.dataless = item.dataless;
    } catch (const ListBudgetError&) {
        throw;
    } catch (const ToolError& error) {
        file.unsupportedReason = error.what();
        return file;
    }
    if (!file.unsupportedReason.empty() || file.directory) return file;
    const auto cacheKey = std::make_pair(treeId, inode);
    // An empty cached reason means the file passed. A hit charges nothing to the listing budget,
    // so further hard links to a checked file cost no second walk.
    if (const auto cached = validations_.find(cacheKey); cached != validations_.end()) {
        file.unsupportedReason = cached->second;
        return file;
    }
    std::string reason;
    try {
        // Run for its checks alone: the pieces are dropped and no inline bytes are asked for.
        pieces(treeId, inode, file.size, nullptr, nullptr, listingBudget);
    } catch (const ListBudgetError&) {
        throw;
    } catch (const ToolError& error) {
        reason = error.what();
    }
    // A full cache takes no more results but stays valid; files left out of it are checked again
    // each time.
    if (validations_.size() < kMaxCachedValidations) validations_.emplace(cacheKey, reason);
    file.unsupportedReason = reason;
    return file;
}

// No listing exists here to carry a reason, so an unusable root is thrown as an error.
fs::ImageFile BtrfsReader::defaultSubvolumeRoot() {
    const TreeRoot root = tree(defaultSubvolume_);
    fs::ImageFile file = makeImageFile(defaultSubvolume_, root.rootDirectory, "", true, nullptr);
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (!file.directory) throw ToolError("Btrfs default subvolume root is not a directory");
    return file;
}

// Tells whether the child subvolume really hangs at this directory under this name. A snapshot
// copies the directory entries of subvolumes nested in its source without getting root references
// for them, so the entry alone proves nothing.
bool BtrfsReader::rootRefMatches(std::uint64_t parentTree, std::uint64_t directory, std::uint64_t childTree,
                                 std::span<const std::uint8_t> name) {
    std::vector<std::uint8_t> item;
    if (!search(rootTree_, {parentTree, kRootRef, childTree}, item)) return false;
    const RootRef ref = parseRootRef(item.data(), static_cast<std::uint32_t>(item.size()));
    return ref.directory == directory && std::equal(ref.name.begin(), ref.name.end(), name.begin(), name.end());
}

std::vector<fs::ImageFile> BtrfsReader::list(const fs::ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    // Copied because building the entries below registers further identities while the key is
    // still in use.
    const BtrfsEntryKey key = identityKey(directory.identity);
    // A placeholder has no tree of its own to read, so it lists as an empty directory.
    if (key.kind == kEntryPlaceholder) return {};
    if (!inodeItem(key.tree, key.inode).directory) throw ToolError("Btrfs entry is not a directory");
    std::set<std::string> names;
    std::vector<fs::ImageFile> entries;
    // One budget covers all files of this listing, which bounds the work for a directory with many
    // heavily fragmented files.
    std::uint64_t budget = 0;
    visitRange(tree(key.tree), {key.inode, kDirIndex, 0}, {key.inode, kDirIndex, kAllOnes},
               [&](const Key& itemKey, const std::uint8_t* item, std::uint32_t size) {
                   listDirectoryItem(key.tree, key.inode, directory.path, itemKey, item, size, names, entries, budget);
                   return true;
               });
    // Items arrive in index order, so the entries are sorted by path for the caller.
    std::sort(entries.begin(), entries.end(),
              [](const fs::ImageFile& a, const fs::ImageFile& b) { return a.path < b.path; });
    return entries;
}

// Adds one directory item to the listing. A location naming a root item leads into another
// subvolume's tree; one naming an inode stays in the current tree. A malformed item ends the whole
// listing, whereas an unreadable target only marks its own entry.
void BtrfsReader::listDirectoryItem(std::uint64_t treeId, std::uint64_t directory, const std::string& directoryPath,
                                    const Key& key, const std::uint8_t* item, std::uint32_t size,
                                    std::set<std::string>& names, std::vector<fs::ImageFile>& entries,
                                    std::uint64_t& budget) {
    core::throwIfCancelledAtInterval("listing Btrfs directory");
    const DirIndexEntry entry = parseDirIndex(item, size);
    const std::string name = escapeByteName(entry.name, "unrepresentable Btrfs filename");
    // Names are compared after escaping, so no two entries of a listing share a path.
    if (names.size() >= kMaxDirectoryEntries || !names.insert(name).second) {
        throw ToolError("duplicate or excessive Btrfs directory entries");
    }
    const std::string path = directoryPath.empty() ? name : directoryPath + "/" + name;
    const bool directoryType = entry.type == kDirTypeDirectory;
    fs::ImageFile file;
    if (entry.location.type == kRootItem) {
        const std::uint64_t subvolume = entry.location.objectId;
        if (!directoryType) throw ToolError("Btrfs subvolume entry is not a directory");
        if (!isFileTreeId(subvolume)) throw ToolError("Btrfs directory entry references a reserved tree");
        if (rootRefMatches(treeId, directory, subvolume, entry.name)) {
            try {
                file = makeImageFile(subvolume, tree(subvolume).rootDirectory, path, true, &budget);
            } catch (const ListBudgetError&) {
                throw;
            } catch (const ToolError& error) {
                // Starts afresh, then keeps the damaged subvolume visible with its reason. Its
                // root directory number may be what could not be read, so the identity uses the
                // fixed root inode.
                file = {};
                file.path = path;
                file.directory = true;
                file.identity = entryIdentity({kEntryInode, subvolume, kSubvolumeRootInode, 0});
                file.unsupportedReason = error.what();
            }
        } else {
            file.path = path;
            file.directory = true;
            // The item's index goes into the key, so several placeholders in one directory get
            // different identities.
            file.identity = entryIdentity({kEntryPlaceholder, treeId, directory, key.offset});
        }
    } else {
        if (entry.location.type != kInodeItem || entry.location.offset != 0) {
            throw ToolError("Btrfs directory entry has an invalid location");
        }
        if (entry.location.objectId < kFirstFreeObject || entry.location.objectId > kLastFreeObject) {
            throw ToolError("Btrfs directory entry references a reserved inode");
        }
        file = makeImageFile(treeId, entry.location.objectId, path, directoryType, &budget);
    }
    // An entry with a reason is let through, since its directory flag may be no more than the
    // hint.
    if (file.unsupportedReason.empty() && file.directory != directoryType) {
        throw ToolError("Btrfs directory entry type contradicts its inode");
    }
    entries.push_back(std::move(file));
}

std::string BtrfsReader::pathNotFound(const std::string& path, const std::string&) {
    return "Btrfs path not found: " + path;
}

}  // namespace ovl::fs::btrfs
