#include "fs/filesystem_drivers.h"

namespace ovl::fs::ntfs {
namespace {

// The NTFS reader is not built yet: nothing is recognised as NTFS.
std::string probeNtfs(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver ntfsDriver() { return {{"NTFS"}, probeNtfs, nullptr, false}; }

}  // namespace ovl::fs::ntfs
