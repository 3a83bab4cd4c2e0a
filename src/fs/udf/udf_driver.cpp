#include "fs/filesystem_drivers.h"

namespace ovl::fs::udf {
namespace {

// The UDF reader is not built yet: nothing is recognised as UDF.
std::string probeUdfCallback(image::ImageSource&, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace

image::FilesystemDriver udfDriver() { return {{"UDF"}, probeUdfCallback, nullptr, true}; }

}  // namespace ovl::fs::udf
