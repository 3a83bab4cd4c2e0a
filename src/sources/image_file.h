// An image file given as a capture source, opened once for the whole capture. Its type and size
// are learnt from the descriptor opened when it is chosen, and every later look at it (container
// detection, identity samples, the capture itself) reads through a copy of that descriptor: a
// name swapped for another file or for a link once the choice was made changes nothing that is
// read. A link the user typed is followed, as the path was given. The further segments of an E01
// set are opened once each, when the set is first walked, and kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/durable_file.h"
#include "sources/container_file.h"

namespace ovl::sources {

class ImageFile {
public:
    // Opens the file without blocking. Throws ToolError "image file not found: " + the path (for
    // a directory too, with "(it is a directory)" after it), or "image file is a block device,
    // not a regular file: " (with the hint to use --drive), "image file is not a regular file: "
    // or "image file is empty or unreadable: " + the path.
    explicit ImageFile(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    // The length when it was opened.
    std::uint64_t size() const { return size_; }

    // A descriptor of the file opened at the start, for one reader.
    platform::FileHandle descriptor() const;
    // Segment `number` of a container set that starts with this file (1: the file itself), at
    // `segmentPath`; each further segment is opened by that path the first time it is asked for.
    ContainerFile segment(std::uint32_t number, const std::filesystem::path& segmentPath);

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    platform::FileHandle file_;
    std::mutex mutex_;
    std::map<std::uint32_t, ContainerFile> segments_;
};

// The segments of a container found in `image`, each opened once (ImageFile::segment).
ContainerSegments segmentsOf(const std::shared_ptr<ImageFile>& image);

}  // namespace ovl::sources
