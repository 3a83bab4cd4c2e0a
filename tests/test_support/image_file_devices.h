// A block-device backend whose devices are image files: each path opened is read as a plain
// file, so that tests can stand in a disk image or a snapshot image for a device node.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/block_device.h"

namespace ovl::test {

// Serves device calls from ordinary files opened read-only. A handle is an index into a list of
// streams that only grows, so closing empties a slot and its number is not given out again. One
// mutex covers every call that touches the streams or the list of opened paths, because a read is
// a seek followed by a transfer on a shared file position.
class ImageFileDevices final : public platform::BlockDeviceBackend {
public:
    ~ImageFileDevices() override {
        for (auto* file : files_) {
            if (file != nullptr) std::fclose(file);
        }
    }

    // Paths in the order they were opened, repeats included; failed opens are not in it. A copy,
    // so it stays valid while other threads open more.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    platform::DeviceOpenResult open(const std::filesystem::path& path, platform::DeviceOpenMode) override {
        std::lock_guard lock(mutex_);
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) return {-1, errno};
        files_.push_back(file);
        opened_.push_back(path.string());
        return {static_cast<int>(files_.size() - 1), 0};
    }

    void close(int handle) override {
        std::lock_guard lock(mutex_);
        // A reference to the slot, so that clearing it below makes a second close, and the
        // destructor, skip this file.
        auto*& file = files_.at(static_cast<std::size_t>(handle));
        if (file != nullptr) std::fclose(file);
        file = nullptr;
    }

    platform::DeviceReadOutcome readAt(int handle, void* buffer, std::uint64_t length, std::uint64_t offset) override {
        std::lock_guard lock(mutex_);
        std::FILE* file = files_.at(static_cast<std::size_t>(handle));
        platform::DeviceReadOutcome outcome;
        if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
            outcome.error = EIO;
            return outcome;
        }
        // A read across the end of the image comes back short: 4096 bytes asked at offset 512 of a
        // 1024-byte file transfer 512.
        outcome.transferred = std::fread(buffer, 1, length, file);
        return outcome;
    }

    std::optional<std::uint64_t> sizeInBytes(int handle) override {
        std::lock_guard lock(mutex_);
        std::FILE* file = files_.at(static_cast<std::size_t>(handle));
        // Moves the shared position, which does no harm because readAt seeks before each transfer.
        std::fseek(file, 0, SEEK_END);
        return static_cast<std::uint64_t>(std::ftell(file));
    }
    std::optional<std::uint32_t> logicalSectorSize(int) override { return 512; }

private:
    std::mutex mutex_;
    std::vector<std::FILE*> files_;
    std::vector<std::string> opened_;
};

}  // namespace ovl::test
