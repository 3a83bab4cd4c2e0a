// Detaching the loop device mount made, on real loop devices: other attachments of the same file
// are left alone and a device in use stays attached as it was. Needs root, /dev/loop-control and
// losetup; skipped with the reason otherwise.
#include "platform/loop_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/durable_file.h"
#include "test_support/external_tools.h"
#include "test_support/temp_dir.h"

namespace ovl {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kImageBytes = 1024 * 1024;

// The first line a shell command prints; empty when it failed.
std::string firstLine(const std::string& command) {
    const std::string out = test::shellOutput(command);
    return out.substr(0, out.find('\n'));
}

std::string sysLoopFile(const std::string& device, const char* name) {
    std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/loop/" + name);
    std::string text;
    std::getline(in, text);
    return text;
}

// The kernel ends a detached device at its last close, which a probe of the new device may delay.
bool detachedSoon(const std::string& device) {
    for (int i = 0; i < 100; ++i) {
        if (sysLoopFile(device, "backing_file").empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class LoopDetach : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "skipped: loop devices need root";
        if (access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "skipped: /dev/loop-control does not exist";
        if (!test::haveProgram("losetup")) GTEST_SKIP() << "skipped: losetup (util-linux) is not installed";
        image_ = dir_.path() / "ovl-mount-1.vhd";
        std::ofstream(image_, std::ios::binary) << std::string(kImageBytes + 512, '\x5a');
    }
    void TearDown() override {
        for (const std::string& device : devices_) {
            if (sysLoopFile(device, "backing_file") == image_.string())
                test::runShell("losetup -d " + device + " 2>/dev/null");
        }
    }

    // Attached as mount attaches it; skips the test when no device is free.
    std::string attachAsMount() {
        platform::FileHandle file(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
        const platform::LoopOutcome attached = loops_->attachReadOnly(file.get(), kImageBytes, image_.string());
        if (attached.error != 0) {
            ADD_FAILURE() << "attach failed: " << attached.operation << " errno " << attached.error;
            return {};
        }
        devices_.push_back(attached.device);
        return attached.device;
    }

    std::string attachWithLosetup(const std::string& options) {
        const std::string device =
            firstLine("losetup --find --show " + options + " " + test::shellQuote(image_.string()) + " 2>/dev/null");
        if (device.rfind("/dev/loop", 0) == 0) devices_.push_back(device);
        return device;
    }

    test::TempDir dir_;
    fs::path image_;
    std::vector<std::string> devices_;
    std::shared_ptr<platform::LoopDeviceBackend> loops_ = platform::systemLoopDevices();
};

TEST_F(LoopDetach, EndsOnlyTheAttachmentMountMadeAndLeavesOthersOfTheFile) {
    // Attachments of the same file that mount did not make: each differs in one respect.
    const char* others[] = {"--read-only", "--read-only --offset 4096 --sizelimit 1048576", "--sizelimit 1048576"};
    std::vector<std::string> otherDevices;
    for (const char* options : others) {
        otherDevices.push_back(attachWithLosetup(options));
        if (otherDevices.back().rfind("/dev/loop", 0) != 0)
            GTEST_SKIP() << "skipped: no free loop device for " << options;
    }
    // Listed in the order of their numbers (loop10 after loop9), on every outcome.
    std::sort(otherDevices.begin(), otherDevices.end(), [](const std::string& a, const std::string& b) {
        return std::stoul(a.substr(9)) < std::stoul(b.substr(9));
    });
    const platform::LoopOutcome none = loops_->detachFile(image_, kImageBytes);
    EXPECT_EQ(none.error, ENXIO);
    EXPECT_EQ(none.device, "");
    EXPECT_EQ(none.leftAlone, otherDevices);

    const std::string own = attachAsMount();
    ASSERT_FALSE(own.empty());
    const platform::LoopOutcome detached = loops_->detachFile(image_, kImageBytes);
    EXPECT_EQ(detached.error, 0) << detached.operation;
    EXPECT_EQ(detached.device, own);
    EXPECT_EQ(detached.leftAlone, otherDevices);
    EXPECT_TRUE(detachedSoon(own));
    for (const std::string& device : otherDevices) {
        EXPECT_EQ(sysLoopFile(device, "backing_file"), image_.string()) << device;
        EXPECT_EQ(sysLoopFile(device, "autoclear"), "0") << device;
    }
}

TEST_F(LoopDetach, RefusesADeviceOpenElsewhereAndLeavesItAttachedAsItWas) {
    const std::string own = attachAsMount();
    ASSERT_FALSE(own.empty());
    platform::FileHandle reader(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.isOpen());
    const platform::LoopOutcome busy = loops_->detachFile(image_, kImageBytes);
    EXPECT_EQ(busy.error, EBUSY);
    EXPECT_EQ(busy.device, own);
    EXPECT_EQ(busy.usedBy, "open in another program");
    reader.close();
    // Still attached, and not set to vanish at its last close.
    EXPECT_EQ(sysLoopFile(own, "backing_file"), image_.string());
    EXPECT_EQ(sysLoopFile(own, "autoclear"), "0");

    const platform::LoopOutcome detached = loops_->detachFile(image_, kImageBytes);
    EXPECT_EQ(detached.error, 0) << detached.operation;
    EXPECT_TRUE(detachedSoon(own));
}

}  // namespace
}  // namespace ovl
