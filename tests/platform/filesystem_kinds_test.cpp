#include "platform/filesystem_kinds.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error_sentence.h"
#include "platform/volume_space.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

TEST(FilesystemKinds, RemoteTypesAndTheFatLimit) {
    for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "9p", "fuse.sshfs", "ceph", "glusterfs"}) {
        EXPECT_TRUE(isRemoteFilesystem(type)) << type;
    }
    for (const char* type : {"ext4", "vfat", "fuseblk", "tmpfs", "NFS", ""})
        EXPECT_FALSE(isRemoteFilesystem(type)) << type;
    EXPECT_EQ(filesystemFileSizeLimit("vfat"), 4294967295u);
    EXPECT_EQ(filesystemFileSizeLimit("msdos"), 4294967295u);
    EXPECT_EQ(filesystemFileSizeLimit("fuse.fusefat"), 4294967295u);
    for (const char* type : {"exfat", "ntfs3", "ext4", "VFAT", "fuse", "fuseblk", ""})
        EXPECT_EQ(filesystemFileSizeLimit(type), 0u) << type;
}

TEST(VolumeSpace, AnswersForAFolderAndNotForAMissingPath) {
    test::TempDir dir;
    const auto space = volumeSpace(dir.path());
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->totalBytes, 0u);
    EXPECT_LE(space->freeBytes, space->totalBytes);
    EXPECT_FALSE(volumeSpace(dir.path() / "missing").has_value());
}

TEST(SystemErrorSentence, TextThenTheCode) {
    EXPECT_EQ(systemErrorSentence(EBUSY), "Device or resource busy (errno 16)");
    EXPECT_EQ(systemErrorSentence(EACCES), "Permission denied (errno 13)");
    EXPECT_EQ(systemErrorSentence(99999), "errno 99999");
}

}  // namespace
}  // namespace ovl::platform
