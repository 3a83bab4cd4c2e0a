// The raw reader and the enumeration over a real block device: a loop device over a file.
// Needs root and /dev/loop-control; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "sources/aligned_buffer.h"
#include "sources/drive_enumeration.h"
#include "sources/raw_disk_reader.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

// The exit status is dropped, so callers judge success by the output; a pipe that cannot be opened
// also gives an empty string. Trailing newlines and spaces are trimmed to let a printed device
// path be used directly.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) output += chunk.data();
    // Waits for the command to end, so a device is attached or detached by the time this returns.
    pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// Attaches a fresh loop device over a patterned file for each test and detaches it afterwards.
class LoopDevice : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "skipped: loop devices need root";
        if (access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "skipped: /dev/loop-control does not exist";
        if (runCommand("command -v losetup").empty()) GTEST_SKIP() << "skipped: losetup (util-linux) is not installed";
        image_ = dir_.path() / "backing.img";
        // The temporary stream closes at the end of this statement, so the file has its full size
        // before losetup attaches it.
        std::ofstream(image_, std::ios::binary) << bytes_;
        device_ = runCommand("losetup --find --show '" + image_.string() + "' 2>/dev/null");
        // On failure losetup's message is discarded and the output is empty, which fails this
        // prefix test.
        if (device_.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "skipped: no free loop device could be attached";
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when device_ may still be empty.
        if (!device_.empty()) runCommand("losetup -d " + device_ + " 2>/dev/null");
    }

    test::TempDir dir_;
    std::filesystem::path image_;
    // 3149312 bytes: whole 512-byte sectors but not whole MiB, so the last sequential read is
    // short.
    std::string bytes_ = test::patternBytes(3 * 1024 * 1024 + 7 * 512, 9);
    std::string device_;
};

TEST_F(LoopDevice, TheRawReaderReturnsTheBackingFilesBytes) {
    RawDiskReader reader(device_, 512, bytes_.size(), rawBlockTimeoutMs, rawSectorTimeoutMs);
    const std::uint64_t block = 1024 * 1024;
    AlignedBuffer buffer(block, 4096);
    std::string out;
    // Three reads of 1 MiB, one of 3584 bytes, then 0 ends the loop.
    while (const auto n = reader.read(buffer.data(), block))
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    EXPECT_EQ(out.size(), bytes_.size());
    // A plain truth check keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(out == bytes_);
    EXPECT_TRUE(reader.badRegions().empty());

    // Offset 1049088 is a multiple of 512 but not of 4096, and it is read after the sequential
    // pass has reached the end.
    const auto r = reader.readAt(1024 * 1024 + 512, buffer.data(), 4096, rawSectorTimeoutMs);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 4096) ==
                bytes_.substr(1024 * 1024 + 512, 4096));
}

TEST_F(LoopDevice, EnumerationListsItAsAFileBackedDisk) {
    const auto drives = enumerateDrives();
    const auto it =
        std::find_if(drives.begin(), drives.end(), [&](const DriveInfo& d) { return d.devicePath == device_; });
    // Must be fatal, as the lines below dereference the iterator.
    ASSERT_NE(it, drives.end()) << device_;
    EXPECT_EQ(it->bus, "FileBackedVirtual");
    EXPECT_EQ(it->size, bytes_.size());
    EXPECT_EQ(it->sectorSize, 512u);
    EXPECT_FALSE(it->unresponsive);
    // Checks the way back: the number listed for the drive must lead to the same device path.
    EXPECT_EQ(driveDevicePath(it->number), device_);
}

}  // namespace
}  // namespace ovl::sources
