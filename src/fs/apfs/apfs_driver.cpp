#include "fs/filesystem_drivers.h"

namespace ovl::fs::apfs {
namespace {

// The APFS reader is not built yet: nothing is recognised as APFS.
std::string probeApfsCallback(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver apfsDriver() { return {{"APFS"}, probeApfsCallback, nullptr, false}; }

}  // namespace ovl::fs::apfs
