/*
 * Works out who may write in a folder from one open descriptor, so the owner, the mode bits and
 * the ACL are read from the same folder even if its path is renamed meanwhile. folderWriteGrants
 * fills the grants from the mode bits first and then passes the raw ACL value to applyAccessAcl.
 * That order matters, because the parser starts from the group bit already set and replaces it
 * only when the ACL has an owning-group entry.
 */
#include "platform/folder_write_grants.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "platform/durable_file.h"

namespace ovl::platform {
namespace {

// The kernel's layout of the xattr (linux/posix_acl_xattr.h): a little-endian header word, then
// entries of tag (16 bits), permissions (16 bits) and id (32 bits).
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObject = 0x01;
constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kGroupObject = 0x04;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;
constexpr std::uint16_t kWrite = 0x02;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;

// Builds the value from the highest byte down, so the bytes 02 00 give 2. The caller must make
// sure that `at + width` stays within `bytes`.
std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A zero errno would read as success to the caller, so EIO takes its place.
int lastError() { return errno != 0 ? errno : EIO; }

}  // namespace

bool applyAccessAcl(std::string_view acl, FolderWriteGrants& grants) {
    // The size is tested before the version is read, which keeps every later read inside the
    // value. A header with three entries is 4 + 3 * 8 = 28 bytes; 30 bytes would be refused.
    if (acl.size() < kHeaderSize || (acl.size() - kHeaderSize) % kEntrySize != 0 ||
        littleEndian(acl, 0, 4) != kAclVersion) {
        return false;
    }
    // Changes go to a copy, so an unknown tag halfway through leaves the caller's grants
    // untouched.
    FolderWriteGrants amended = grants;
    amended.users.clear();
    amended.groups.clear();
    bool maskWrites = true;
    bool groupObjectWrites = grants.groupWrites;
    // Named writers are held back until the loop ends, since the mask that decides whether they
    // count may come after them.
    std::vector<unsigned> users;
    std::vector<unsigned> groups;
    for (std::size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
        const auto tag = static_cast<std::uint16_t>(littleEndian(acl, at, 2));
        const bool writes = (littleEndian(acl, at + 2, 2) & kWrite) != 0;
        const unsigned id = littleEndian(acl, at + 4, 4);
        switch (tag) {
            case kUserObject:
                amended.ownerWrites = writes;
                break;
            case kUser:
                if (writes) users.push_back(id);
                break;
            case kGroupObject:
                groupObjectWrites = writes;
                break;
            case kGroup:
                if (writes) groups.push_back(id);
                break;
            case kMask:
                maskWrites = writes;
                break;
            case kOther:
                amended.othersWrite = writes;
                break;
            default:
                return false;
        }
    }
    // Where there is a mask, the permission bits' group class is the mask, not the owning group's.
    amended.groupWrites = groupObjectWrites && maskWrites;
    // A user entry with permissions 7 has the write bit, but under a mask of 5 (5 & 2 = 0) both
    // lists stay empty.
    if (maskWrites) {
        amended.users = std::move(users);
        amended.groups = std::move(groups);
    }
    grants = std::move(amended);
    return true;
}

int folderWriteGrants(const std::filesystem::path& folder, FolderWriteGrants& out) {
    FileHandle handle;
    if (const int error = openFolder(folder, handle); error != 0) return error;
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0) return lastError();
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    out = FolderWriteGrants{};
    out.owner = static_cast<unsigned>(info.st_uid);
    out.group = static_cast<unsigned>(info.st_gid);
    out.ownerWrites = (info.st_mode & S_IWUSR) != 0;
    out.groupWrites = (info.st_mode & S_IWGRP) != 0;
    out.othersWrite = (info.st_mode & S_IWOTH) != 0;
    std::string acl(256, '\0');
    for (;;) {
        const ssize_t length = ::fgetxattr(handle.get(), "system.posix_acl_access", acl.data(), acl.size());
        if (length >= 0) {
            acl.resize(static_cast<std::size_t>(length));
            break;
        }
        // No ACL, or a file system without them: the permission bits say it all.
        if (errno == ENODATA || errno == ENOTSUP) return 0;
        if (errno != ERANGE) return lastError();
        // The first buffer holds up to 31 entries. For a longer ACL the size is asked for, and 64
        // spare bytes allow for growth before the next read; if it grows further, the loop asks
        // again.
        const ssize_t needed = ::fgetxattr(handle.get(), "system.posix_acl_access", nullptr, 0);
        if (needed < 0) return lastError();
        acl.resize(static_cast<std::size_t>(needed) + 64);
    }
    return applyAccessAcl(acl, out) ? 0 : EINVAL;
}

}  // namespace ovl::platform
