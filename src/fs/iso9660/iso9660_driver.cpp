#include "fs/filesystem_drivers.h"

namespace ovl::fs::iso9660 {
namespace {

// The ISO 9660 reader is not built yet: nothing is recognised as ISO 9660.
std::string probeIso9660(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver iso9660Driver() { return {{"ISO 9660"}, probeIso9660, nullptr, true}; }

}  // namespace ovl::fs::iso9660
