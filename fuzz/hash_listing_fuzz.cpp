// Feeds arbitrary bytes to the reader of provider hash listings, in each algorithm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/hash_listing.h"
#include "base/tool_error.h"

// Parses the same text once per algorithm and traps unless each returned pair has a non-empty path
// and a digest of that algorithm's hex length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto algorithm :
         {ovl::core::HashAlgorithm::SHA256, ovl::core::HashAlgorithm::SHA1, ovl::core::HashAlgorithm::MD5}) {
        // Caught per algorithm, so a listing refused under one is still tried under the next.
        try {
            for (const auto& [path, digest] : ovl::archive::parseHashListing(text, algorithm, "fuzz")) {
                if (path.empty() || digest.size() != ovl::archive::hashHexLength(algorithm)) __builtin_trap();
            }
        } catch (const ovl::ToolError&) {
        }
    }
    return 0;
}
