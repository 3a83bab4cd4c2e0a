// The entries of an APFS container: its root lists one folder per volume; paths are walked
// through the listings.
#include "base/tool_error.h"
#include "core/control.h"
#include "fs/apfs/apfs_reader.h"
#include "image/image_path.h"

namespace ovl::fs::apfs {
namespace {

constexpr std::size_t kMaxPathComponents = 64;
constexpr std::uint32_t kRecordInode = 3;
const char* const kFoldersNotRead = "APFS folders inside a volume are not read yet";

}  // namespace

const Inode& ApfsReader::inode(const Volume& volume, std::uint64_t number) {
    const std::uint64_t key = (std::uint64_t{volume.index} << 56) | number;
    if (const auto found = inodes_.find(key); found != inodes_.end()) return found->second;
    if (number == 0 || number > kInodeMask) throw ToolError("APFS inode number is out of range");
    std::vector<std::uint8_t> value;
    bool found = false;
    fsRange(volume, number, kRecordInode, [&](const Entry& entry) {
        if (found) throw ToolError("APFS inode has duplicate records");
        found = true;
        value.assign(entry.value, entry.value + entry.valueLength);
    });
    if (!found) throw ToolError("APFS directory references a missing inode");
    Inode parsed = parseApfsInode(value.data(), value.size(), number, std::uint64_t{blockSize_} * blockCount_);
    if (inodes_.size() >= kMaxCachedInodes) inodes_.clear();
    return inodes_.emplace(key, std::move(parsed)).first->second;
}

std::vector<image::ImageFile> ApfsReader::listContainerRoot() {
    std::vector<image::ImageFile> entries;
    for (const Volume& v : volumes_) {
        image::ImageFile entry;
        entry.path = v.name;
        entry.directory = true;
        entry.identity = (std::uint64_t{v.index} << 56) | kRootInode;
        entry.unsupportedReason = v.openError;
        if (v.openError.empty()) {
            try {
                const Inode& root = inode(v, kRootInode);
                if (!root.directory) throw ToolError("APFS volume root inode is not a directory");
                entry.modifiedUnix = root.modifiedSeconds;
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                entry.unsupportedReason = e.what();
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<image::ImageFile> ApfsReader::list(const image::ImageFile& directory) {
    if (!directory.directory) throw ToolError("APFS path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    if (directory.identity == kContainerRootIdentity) return listContainerRoot();
    volumeFor(directory.identity);
    throw ToolError(kFoldersNotRead);
}

image::ImageFile ApfsReader::resolve(const std::string& path) {
    const std::string normal = image::normalizeImagePath(path);
    image::ImageFile current;
    current.directory = true;
    current.identity = kContainerRootIdentity;
    std::size_t components = 0;
    for (std::size_t start = 0; !normal.empty();) {
        if (++components > kMaxPathComponents) throw ToolError("filesystem path is too deep");
        const std::size_t slash = normal.find('/', start);
        const std::string prefix = normal.substr(0, slash);
        std::vector<image::ImageFile> entries = list(current);
        bool found = false;
        for (image::ImageFile& entry : entries) {
            if (entry.path != prefix) continue;
            current = std::move(entry);
            found = true;
            break;
        }
        if (!found) throw ToolError("APFS path not found; use the spelling returned by browse: " + prefix);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return current;
}

image::FileLayout ApfsReader::layout(const image::ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) return {};
    volumeFor(file.identity);
    throw ToolError(kFoldersNotRead);
}

}  // namespace ovl::fs::apfs
