// The checked reader through which every structure of an image container is read, and the
// error form of all container faults ("image container: " + what is wrong).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/durable_file.h"

namespace ovl::sources {

// The most any one read of a container may ask for (64 MiB).
inline constexpr std::uint64_t kContainerReadBudget = 67108864;

// Throws ToolError "image container: " + text.
[[noreturn]] void throwContainerError(const std::string& text);
// Throws ToolError "image container: " + text when the condition is false.
inline void requireContainer(bool condition, const char* text) {
    if (!condition) throwContainerError(text);
}

// An open container file and its length as it was when opened. Reads are confined to that
// length, so a file that shrank meanwhile is reported rather than read past.
class ContainerFile {
public:
    ContainerFile() = default;
    ContainerFile(platform::FileHandle file, std::int64_t size) : file_(std::move(file)), size_(size) {}

    std::int64_t size() const { return size_; }
    bool isOpen() const { return file_.isOpen(); }
    const platform::FileHandle& file() const { return file_; }
    void close() { file_.close(); }

    // Exactly `length` bytes at `offset`. Throws "metadata or data range exceeds file or read
    // budget" (over 64 MiB, or not inside the file), "seek failed", "short read or changed
    // source file".
    std::vector<std::uint8_t> readExact(std::uint64_t offset, std::uint64_t length);
    // The same checks, into the caller's buffer.
    void readInto(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length);

private:
    platform::FileHandle file_;
    std::int64_t size_ = 0;
};

// Opens a container file for reading, without blocking. A failed open throws
// std::filesystem::filesystem_error with its errno; a pipe or a socket under the name is
// "image file is not a regular file: " + path; then "file exceeds supported offset range".
ContainerFile openContainerFile(const std::filesystem::path& path);
// The same for a file already open (`path` names it in errors): its length is taken now.
ContainerFile containerFileOf(platform::FileHandle file, const std::filesystem::path& path);

// How a container reaches its files: segment `number` (1 is the file the container was found in)
// at `path`. A set of several files (E01) asks for each segment by its number and name.
using ContainerSegments = std::function<ContainerFile(std::uint32_t number, const std::filesystem::path& path)>;
// Opens every segment by its path (openContainerFile).
ContainerSegments segmentsByPath();

}  // namespace ovl::sources
