/*
 * Builds the XFS driver record once, in a function-local static, and gives callers a copy that
 * pairs the probe with the reader factory.
 */
#include "fs/filesystem_registry.h"
#include "fs/xfs/xfs_reader.h"

namespace ovl::fs::xfs {
namespace {

std::string probeXfsCallback(image::ImageSource& image, std::uint64_t offset, std::uint64_t length) {
    return probeXfs(image, offset, length);
}

}  // namespace

fs::FilesystemDriver xfsDriver() {
    static const fs::FilesystemDriver driver{{"XFS"}, probeXfsCallback, createXfsReader, false};
    return driver;
}

}  // namespace ovl::fs::xfs
