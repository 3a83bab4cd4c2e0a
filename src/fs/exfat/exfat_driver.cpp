#include "fs/filesystem_drivers.h"

namespace ovl::fs::exfat {
namespace {

// The exFAT reader is not built yet: nothing is recognised as exFAT.
std::string probeExfat(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver exfatDriver() { return {{"exFAT"}, probeExfat, nullptr, false}; }

}  // namespace ovl::fs::exfat
