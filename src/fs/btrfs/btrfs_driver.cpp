#include "fs/filesystem_drivers.h"

namespace ovl::fs::btrfs {
namespace {

// The Btrfs reader is not built yet: nothing is recognised as Btrfs.
std::string probeBtrfsCallback(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver btrfsDriver() { return {{"Btrfs"}, probeBtrfsCallback, nullptr, true}; }

}  // namespace ovl::fs::btrfs
