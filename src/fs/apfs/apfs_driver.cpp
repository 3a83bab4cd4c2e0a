/*
 * Registers the APFS driver by pairing createApfsReader with a probe callback that forwards an
 * image and byte range.
 */
#include "fs/apfs/apfs_reader.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::apfs {
namespace {

std::string probeApfsCallback(image::ImageSource& image, std::uint64_t offset, std::uint64_t length) {
    return probeApfs(image, offset, length);
}

}  // namespace

fs::FilesystemDriver apfsDriver() { return {{"APFS"}, probeApfsCallback, createApfsReader, false}; }

}  // namespace ovl::fs::apfs
