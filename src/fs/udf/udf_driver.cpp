/*
 * Bundles the UDF name, a probe callback that forwards to probeUdf, and the reader factory into
 * one driver record.
 */
#include "fs/filesystem_registry.h"
#include "fs/udf/udf_reader.h"

namespace ovl::fs::udf {
namespace {

std::string probeUdfCallback(image::ImageSource& image, std::uint64_t offset, std::uint64_t length) {
    return probeUdf(image, offset, length);
}

}  // namespace

fs::FilesystemDriver udfDriver() { return {{"UDF"}, probeUdfCallback, createUdfReader, true}; }

}  // namespace ovl::fs::udf
