// A block-device backend for tests: one in-memory device per path, whose reads follow a script
// (failing sectors, hangs, a device that vanishes) and are logged.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/block_device.h"

namespace ovl::test {

class ScriptedDevices final : public platform::BlockDeviceBackend {
public:
    struct Read {
        std::uint64_t offset;
        std::uint64_t length;
    };

    // What one read does: return an outcome, or nothing to serve the bytes normally.
    using Script = std::function<std::optional<platform::DeviceReadOutcome>(const Read&)>;

    void addDevice(const std::filesystem::path& path, std::string bytes, std::uint32_t sectorSize = 512) {
        std::lock_guard lock(mutex_);
        devices_[path.string()] = {std::move(bytes), sectorSize};
    }
    void failOpen(const std::filesystem::path& path, int error) {
        std::lock_guard lock(mutex_);
        openErrors_[path.string()] = error;
    }
    // Opens of this path block until release().
    void hangOpen(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        hangingOpens_.insert(path.string());
    }
    void setScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool openIsBlocked() {
        std::lock_guard lock(mutex_);
        return blockedOpens_ > 0;
    }
    std::vector<Read> reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    // Waits (at most ten seconds) until the device has received `count` reads, so a test does not
    // depend on how soon a busy machine schedules the I/O thread.
    bool waitForReads(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_.size() >= count; });
    }

    // Blocks the calling (I/O) thread until release(); for scripts that hang a read.
    void waitForRelease() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
    }

    platform::DeviceOpenResult open(const std::filesystem::path& path, platform::DeviceOpenMode) override {
        std::unique_lock lock(mutex_);
        if (hangingOpens_.count(path.string()) != 0) {
            ++blockedOpens_;
            changed_.wait(lock, [&] { return released_; });
            --blockedOpens_;
            return {-1, EIO};
        }
        if (auto it = openErrors_.find(path.string()); it != openErrors_.end()) return {-1, it->second};
        auto it = devices_.find(path.string());
        if (it == devices_.end()) return {-1, ENOENT};
        handles_.push_back(path.string());
        return {static_cast<int>(handles_.size() - 1), 0};
    }

    void close(int handle) override {
        std::lock_guard lock(mutex_);
        closed_.insert(handle);
    }

    platform::DeviceReadOutcome readAt(int handle, void* buffer, std::uint64_t length, std::uint64_t offset) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            reads_.push_back({offset, length});
            script = script_;
            changed_.notify_all();
        }
        if (script) {
            if (auto outcome = script({offset, length})) return *outcome;
        }
        std::lock_guard lock(mutex_);
        const std::string& bytes = devices_.at(handles_.at(static_cast<std::size_t>(handle))).bytes;
        platform::DeviceReadOutcome outcome;
        if (offset < bytes.size()) {
            outcome.transferred = std::min<std::uint64_t>(length, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, outcome.transferred);
        }
        return outcome;
    }

    std::optional<std::uint64_t> sizeInBytes(int handle) override {
        std::lock_guard lock(mutex_);
        return devices_.at(handles_.at(static_cast<std::size_t>(handle))).bytes.size();
    }
    std::optional<std::uint32_t> logicalSectorSize(int handle) override {
        std::lock_guard lock(mutex_);
        return devices_.at(handles_.at(static_cast<std::size_t>(handle))).sectorSize;
    }

    std::size_t closedCount() {
        std::lock_guard lock(mutex_);
        return closed_.size();
    }

private:
    struct Device {
        std::string bytes;
        std::uint32_t sectorSize = 512;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Device> devices_;
    std::map<std::string, int> openErrors_;
    std::set<std::string> hangingOpens_;
    std::vector<std::string> handles_;
    std::set<int> closed_;
    std::vector<Read> reads_;
    Script script_;
    bool released_ = false;
    int blockedOpens_ = 0;
};

}  // namespace ovl::test
