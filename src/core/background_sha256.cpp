#include "core/background_sha256.h"

namespace ovl::core {

BackgroundSha256::BackgroundSha256(std::size_t bufferBytes, std::size_t buffers)
    : blocks_(bufferBytes, buffers,
              {[this](std::uint64_t, const unsigned char* data, std::size_t length) { hash_.update(data, length); }}) {}

std::string BackgroundSha256::finishHex() {
    blocks_.finish();
    // The thread waits for more and touches the hash no more.
    return hash_.finishHex();
}

}  // namespace ovl::core
