// Volume calls for tests: every call is logged as one line ("open /dev/sdb1", "umount /media/a",
// "exclusive /dev/sdb1", "close 3", "mount /dev/sdb1 /media/a vfat ro,nodev data"), and chosen
// calls fail with a given errno.
#pragma once

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/volume_control.h"

namespace ovl::test {

class FakeVolumeControl final : public platform::VolumeControl {
public:
    std::map<std::string, int> openErrors;           // by device
    std::map<std::string, int> exclusiveErrors;      // by device
    std::map<std::string, int> unmountErrors;        // by mount point
    std::map<std::string, int> mountErrors;          // by target
    std::map<std::string, int> mountErrorsWithData;  // by target, only while the request carries data
    std::vector<std::string> log;
    std::vector<platform::MountRequest> mounts;
    std::set<int> held;  // handles not yet closed

    platform::VolumeHandle open(const std::filesystem::path& device) override {
        log.push_back("open " + device.string());
        if (auto it = openErrors.find(device.string()); it != openErrors.end()) return {-1, it->second};
        return take();
    }
    platform::VolumeHandle openExclusive(const std::filesystem::path& device) override {
        log.push_back("exclusive " + device.string());
        if (auto it = exclusiveErrors.find(device.string()); it != exclusiveErrors.end()) return {-1, it->second};
        return take();
    }
    void close(int handle) override {
        log.push_back("close " + std::to_string(handle));
        held.erase(handle);
    }
    int unmount(const std::string& mountPoint) override {
        log.push_back("umount " + mountPoint);
        if (auto it = unmountErrors.find(mountPoint); it != unmountErrors.end()) return it->second;
        return 0;
    }
    int mount(const platform::MountRequest& request) override {
        std::string flags;
        for (const auto& flag : request.flags) flags += (flags.empty() ? "" : ",") + flag;
        log.push_back(std::string(request.bind ? "bind " : "mount ") + request.source + " " + request.target +
                      (request.fsType.empty() ? "" : " " + request.fsType) + " " + flags +
                      (request.data.empty() ? "" : " " + request.data));
        mounts.push_back(request);
        if (auto it = mountErrors.find(request.target); it != mountErrors.end()) return it->second;
        if (auto it = mountErrorsWithData.find(request.target);
            it != mountErrorsWithData.end() && !request.data.empty()) {
            return it->second;
        }
        return 0;
    }

    // Lines of the log that start with the word.
    std::vector<std::string> calls(const std::string& word) const {
        std::vector<std::string> out;
        for (const auto& line : log) {
            if (line.rfind(word + " ", 0) == 0) out.push_back(line);
        }
        return out;
    }

private:
    platform::VolumeHandle take() {
        const int handle = next_++;
        held.insert(handle);
        return {handle, 0};
    }
    int next_ = 3;
};

}  // namespace ovl::test
