#include "fs/filesystem_drivers.h"

namespace ovl::fs::xfs {
namespace {

// The XFS reader is not built yet: nothing is recognised as XFS.
std::string probeXfsCallback(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver xfsDriver() { return {{"XFS"}, probeXfsCallback, nullptr, false}; }

}  // namespace ovl::fs::xfs
