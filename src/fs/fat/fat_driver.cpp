#include "fs/filesystem_drivers.h"

namespace ovl::fs::fat {
namespace {

// The FAT reader is not built yet: nothing is recognised as FAT.
std::string probeFat(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver fatDriver() { return {{"FAT"}, probeFat, nullptr, false}; }

}  // namespace ovl::fs::fat
