/*
 * Describes the Btrfs reader to the filesystem registry as one driver record that joins its name,
 * its probe and its factory function.
 */
#include "fs/btrfs/btrfs_reader.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::btrfs {
namespace {

std::string probeBtrfsCallback(image::ImageSource& image, std::uint64_t offset, std::uint64_t length) {
    return probeBtrfs(image, offset, length);
}

}  // namespace

fs::FilesystemDriver btrfsDriver() {
    static const fs::FilesystemDriver driver{{"Btrfs"}, probeBtrfsCallback, createBtrfsReader, true};
    return driver;
}

}  // namespace ovl::fs::btrfs
