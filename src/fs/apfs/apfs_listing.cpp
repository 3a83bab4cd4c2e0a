// The entries of an APFS container: its root lists one folder per volume, each directory its
// directory records; paths are walked through the listings; a file's resource fork is its one
// named stream.
#include <algorithm>
#include <cstring>
#include <set>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "core/text.h"
#include "fs/apfs/apfs_compression.h"
#include "fs/apfs/apfs_reader.h"
#include "fs/byte_entry_name.h"
#include "fs/image_path.h"

namespace ovl::fs::apfs {
namespace {

constexpr std::uint32_t kRecordInode = 3;
constexpr std::uint32_t kRecordXattr = 4;
constexpr std::uint32_t kRecordDirectory = 9;
constexpr std::size_t kMaxDirectoryEntries = 100000;
constexpr std::size_t kMaxNameBytes = 256;  // 255 and the NUL
constexpr std::uint16_t kEntryTypeDirectory = 4;
constexpr std::uint64_t kPrivateDirectoryInode = 3;
constexpr std::uint8_t kXattrInStream = 0x1;
constexpr std::uint8_t kXattrEmbedded = 0x2;
constexpr std::size_t kXattrStreamBytes = 48;

}  // namespace

// The length leaves out the terminating NUL. Volume names and directory entries both pass through
// here, so they are escaped alike.
std::string safeApfsName(const std::uint8_t* bytes, std::size_t length) {
    return escapeByteName({bytes, length}, "unrepresentable APFS name", true);
}

// Looks in the cache first, then requires exactly one inode record. The cache key is laid out like
// an entry's identity, which keeps equal inode numbers of two volumes apart: inode 2 of the volume
// with index 1 has the key 0x0100000000000002.
const Inode& ApfsReader::inode(const Volume& volume, std::uint64_t number) {
    const std::uint64_t key = (std::uint64_t{volume.index} << 56) | number;
    if (const Inode* found = inodes_.find(key)) return *found;
    if (number == 0 || number > kInodeMask) throw ToolError("APFS inode number is out of range");
    std::vector<std::uint8_t> value;
    bool found = false;
    fsRange(volume, number, kRecordInode, [&](const Entry& entry) {
        if (found) throw ToolError("APFS inode has duplicate records");
        found = true;
        value.assign(entry.value, entry.value + entry.valueLength);
    });
    if (!found) throw ToolError("APFS directory references a missing inode");
    // Widened to 64 bits before the multiplication; the product cannot overflow, because the block
    // count was tested against the volume's length.
    Inode parsed = parseApfsInode(value.data(), value.size(), number, std::uint64_t{blockSize_} * blockCount_);
    return inodes_.insert(key, std::move(parsed));
}

// A volume that did not open, or whose root inode cannot be used, is still listed with its reason,
// and list then refuses to enter it.
std::vector<fs::ImageFile> ApfsReader::listContainerRoot() {
    std::vector<fs::ImageFile> entries;
    for (const Volume& v : volumes_) {
        fs::ImageFile entry;
        entry.path = v.name;
        entry.directory = true;
        entry.identity = (std::uint64_t{v.index} << 56) | kRootInode;
        entry.unsupportedReason = v.openError;
        if (v.openError.empty()) {
            try {
                const Inode& root = inode(v, kRootInode);
                if (!root.directory) throw ToolError("APFS volume root inode is not a directory");
                entry.modifiedUnix = root.modifiedSeconds;
            } catch (const ToolError& e) {
                entry.unsupportedReason = e.what();
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<fs::ImageFile> ApfsReader::list(const fs::ImageFile& directory) {
    if (!directory.directory) throw ToolError("APFS path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    if (directory.identity == kContainerRootIdentity) return listContainerRoot();
    return listDirectory(directory);
}

// Returns an entry with a reason when the file is readable but of an unsupported kind. Broken
// records throw instead, and listDirectory turns that into a placeholder.
fs::ImageFile ApfsReader::makeImageFile(const Volume& volume, std::uint64_t number, const std::string& path) {
    const Inode node = inode(volume, number);
    fs::ImageFile file;
    file.path = path;
    file.identity = (std::uint64_t{volume.index} << 56) | number;
    file.directory = node.directory;
    file.size = node.size;
    file.modifiedUnix = node.modifiedSeconds;
    file.unsupportedReason = node.unsupportedReason;
    file.dataless = !node.directory && !node.regular;
    if (!node.regular || !node.unsupportedReason.empty()) return file;
    if (!node.compressed) {
        // Taken from the inode's flag without looking up the attribute; namedStreams does the
        // lookup.
        file.namedStreamCount = node.hasResourceFork ? 1 : 0;
        return file;
    }
    Xattr header;
    const auto [type, size] = readDecmpfs(volume, number, header);
    // Set before the type tests, so a file with an unsupported compression type still shows its
    // size.
    file.size = size;
    if (isLzCompression(type)) {
        file.unsupportedReason = "APFS LZVN/LZFSE compressed file is not supported";
    } else if (type != kCompressionZlibInline && type != kCompressionZlibFork) {
        file.unsupportedReason = "APFS compressed file uses unsupported compression type " + std::to_string(type);
    } else if (node.hasUncompressedSize && node.uncompressedSize != size) {
        file.unsupportedReason = "APFS compressed file size disagrees with its decmpfs header";
    }
    return file;
}

// A malformed directory record fails the whole listing, whereas trouble with a target inode
// affects that entry alone.
std::vector<fs::ImageFile> ApfsReader::listDirectory(const fs::ImageFile& directory) {
    // Named, not bound: the record visitor captures them.
    const auto owner = volumeFor(directory.identity);
    const Volume& volume = owner.first;
    const std::uint64_t number = owner.second;
    if (!inode(volume, number).directory) throw ToolError("APFS inode is not a directory");
    std::set<std::string> seen;
    std::vector<fs::ImageFile> entries;
    fsRange(volume, number, kRecordDirectory, [&](const Entry& record) {
        // A hashed key has a 32-bit word at byte 8 with the name length in its low 10 bits, so the
        // name starts at 12. A plain key has a 16-bit length there and the name starts at 10. The
        // length counts the NUL, so abc is stored as 4.
        const std::size_t nameAt = volume.hashedNames ? 12 : 10;
        if (record.keyLength < nameAt + 1) throw ToolError("short APFS directory record");
        const std::size_t length =
            volume.hashedNames ? (core::loadLe32(record.key + 8) & 0x3FF) : core::loadLe16(record.key + 8);
        // Zero has to be caught first, because the last test reads the byte at nameAt + length -
        // 1.
        if (length == 0 || length > record.keyLength - nameAt || record.key[nameAt + length - 1] != 0) {
            throw ToolError("invalid APFS directory record name");
        }
        if (length > kMaxNameBytes) throw ToolError("APFS directory entry name exceeds 255 bytes");
        if (record.valueLength < 18) throw ToolError("short APFS directory record value");
        const std::uint64_t target = core::loadLe64(record.value);
        // The volume's private directory is left out of the listing without an error.
        if (target == kPrivateDirectoryInode) return;
        // Inode 2 is the root and cannot be a child, and an entry that led back to its own
        // directory would allow endless paths.
        if (target <= kRootInode || target == number || target > kInodeMask) {
            throw ToolError("APFS directory entry references an invalid inode");
        }
        const std::string name = safeApfsName(record.key + nameAt, length - 1);
        // On a case-insensitive volume Readme and README fold to the same key and count as
        // duplicates; on others both are listed.
        if (!seen.insert(volume.caseInsensitive ? core::lowerAscii(name) : name).second) {
            throw ToolError("duplicate APFS directory entry");
        }
        // Tested before the entry is added, so exactly 100000 entries are accepted and one more
        // fails the listing.
        if (entries.size() >= kMaxDirectoryEntries) throw ToolError("APFS directory exceeds the entry limit");
        const std::string path = directory.path + "/" + name;
        // The low 4 bits of the record's flags give the entry type. It is read before the inode,
        // so that the placeholder below can still tell a directory from a file.
        const bool typedDirectory = (core::loadLe16(record.value + 16) & 0xF) == kEntryTypeDirectory;
        try {
            fs::ImageFile entry = makeImageFile(volume, target, path);
            // Thrown inside the try block, so a contradiction also ends in a placeholder that
            // carries this message.
            if (entry.directory != typedDirectory) throw ToolError("APFS directory entry type contradicts its inode");
            entries.push_back(std::move(entry));
        } catch (const ToolError& e) {
            fs::ImageFile entry;
            entry.path = path;
            entry.identity = (std::uint64_t{volume.index} << 56) | target;
            entry.directory = typedDirectory;
            entry.unsupportedReason = e.what();
            entries.push_back(std::move(entry));
        }
    });
    // Records come in key (hash) order: sort so that hashed and plain volumes list alike.
    std::sort(entries.begin(), entries.end(),
              [](const fs::ImageFile& a, const fs::ImageFile& b) { return a.path < b.path; });
    return entries;
}

// Returns false when the owner has no attribute of that name, which is no error, and leaves found
// untouched. The walk goes on after a match so that a second record of the same name is noticed.
bool ApfsReader::findXattr(const Volume& volume, std::uint64_t owner, const std::string& name, Xattr& found) {
    bool matched = false;
    fsRange(volume, owner, kRecordXattr, [&](const Entry& record) {
        if (record.keyLength < 10) throw ToolError("short APFS attribute key");
        const std::size_t length = core::loadLe16(record.key + 8);
        if (length == 0 || length > record.keyLength - 10 || record.key[10 + length - 1] != 0) {
            throw ToolError("invalid APFS attribute name");
        }
        // The stored length includes the NUL, hence the extra 1. Other attributes are skipped here
        // with their names checked but not their values.
        if (length != name.size() + 1 || std::memcmp(record.key + 10, name.data(), name.size()) != 0) return;
        if (matched) throw ToolError("duplicate APFS attribute");
        matched = true;
        if (record.valueLength < 4) throw ToolError("short APFS attribute value");
        const std::uint8_t flags = record.value[0];
        const std::size_t dataLength = core::loadLe16(record.value + 2);
        const bool inStream = (flags & kXattrInStream) != 0;
        // Exactly one of the two storage flags must be set. With both or neither the two sides
        // compare equal and the value is refused.
        if (dataLength > record.valueLength - 4 || inStream == ((flags & kXattrEmbedded) != 0)) {
            throw ToolError("invalid APFS attribute value");
        }
        found = Xattr{};
        const std::uint8_t* data = record.value + 4;
        if (!inStream) {
            found.embedded.assign(data, data + dataLength);
            return;
        }
        // Only the stream id and size are taken from the 48 bytes; layout passes them to mapStream
        // to find the fork's extents.
        if (dataLength < kXattrStreamBytes) throw ToolError("short APFS attribute stream");
        found.stream = true;
        found.streamId = core::loadLe64(data);
        found.streamSize = core::loadLe64(data + 8);
        if (found.streamSize > std::uint64_t{blockSize_} * blockCount_) {
            throw ToolError("APFS attribute stream size exceeds the container");
        }
    });
    return matched;
}

// An entry that cannot have a stream, including one that is itself a stream, gives an empty list
// and no error. The result is a copy of the file's entry with the same identity, so streamName is
// what tells layout to map the fork.
std::vector<fs::ImageFile> ApfsReader::namedStreams(const fs::ImageFile& file) {
    if (file.directory || !file.streamName.empty() || !file.unsupportedReason.empty() ||
        file.identity == kContainerRootIdentity) {
        return {};
    }
    const auto [volume, number] = volumeFor(file.identity);
    const Inode node = inode(volume, number);
    if (!node.regular || node.compressed) return {};
    Xattr fork;
    if (!findXattr(volume, number, kResourceForkName, fork)) return {};
    fs::ImageFile stream = file;
    stream.streamName = kResourceForkName;
    stream.size = fork.stream ? fork.streamSize : fork.embedded.size();
    stream.namedStreamCount = 0;
    return {stream};
}

// The reserved identity makes list return the volumes, and volumeFor refuses it because it belongs
// to none of them.
fs::ImageFile ApfsReader::rootEntry() {
    fs::ImageFile root;
    root.directory = true;
    root.identity = kContainerRootIdentity;
    return root;
}

std::string ApfsReader::pathNotFound(const std::string&, const std::string& prefix) {
    return "APFS path not found; use the spelling returned by browse: " + prefix;
}

}  // namespace ovl::fs::apfs
