#include "fs/filesystem_drivers.h"

namespace ovl::fs::hfs {
namespace {

// The HFS+ reader is not built yet: nothing is recognised as HFS+.
std::string probeHfsCallback(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver hfsDriver() { return {{"HFS+", "HFSX", "HFS"}, probeHfsCallback, nullptr, true}; }

}  // namespace ovl::fs::hfs
