// A small tmpfs mounted on a new folder for one scope, for tests of a full file system. Mounting
// needs root: `mounted()` tells whether it worked, so that a test can skip with the reason.
#pragma once

#include <filesystem>
#include <string>

#include "test_support/external_tools.h"

namespace ovl::test {

class SmallTmpfs {
public:
    SmallTmpfs(const std::filesystem::path& at, const std::string& size) : at_(at) {
        std::filesystem::create_directories(at_);
        mounted_ = runShell("mount -t tmpfs -o size=" + size + " tmpfs '" + at_.string() + "' 2>/dev/null");
    }
    ~SmallTmpfs() {
        if (mounted_) runShell("umount '" + at_.string() + "'");
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace ovl::test
