#include "fs/filesystem_drivers.h"

namespace ovl::fs::ext {
namespace {

// The ext2/3/4 reader is not built yet: nothing is recognised as ext2/3/4.
std::string probeExt(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver extDriver() { return {{"ext2/3/4"}, probeExt, nullptr, true}; }

}  // namespace ovl::fs::ext
