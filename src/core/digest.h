// Message digests over the platform's hash provider: Sha256, the incremental SHA-256 of chunk
// files, the raw image and the archive's own files; and Digest, SHA-256, SHA-1 or MD5 chosen at
// run time for hash lists supplied by others. Results are raw bytes or lower-case hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/openssl_digest.h"

namespace ovl::core {

// Any value other than SHA1 and MD5 is taken as SHA256.
enum class HashAlgorithm { SHA256 = 0, SHA1 = 1, MD5 = 2 };

// "sha256", "sha1" or "md5".
std::string_view digestTextName(HashAlgorithm algorithm);
// "sha256", "SHA256", "sha-256", "sha1", "SHA1", "sha-1", "md5" or "MD5", exactly; else none.
std::optional<HashAlgorithm> parseHashAlgorithm(std::string_view text);
// The provider's algorithm name: "SHA256", "SHA1" or "MD5".
std::string_view digestProviderName(HashAlgorithm algorithm);
// 32, 20 or 16.
std::size_t digestByteLength(HashAlgorithm algorithm);

// Incremental SHA-256. Finish each object once; the provider refuses a finished object, which
// surfaces as a ToolError naming the call.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t length);
    std::array<std::uint8_t, 32> finish();
    std::string finishHex();

private:
    platform::EvpHash hash_;
};

// The SHA-256 of one buffer as 64 lower-case hex digits.
std::string sha256Hex(const void* data, std::size_t length);

// SHA-256, SHA-1 or MD5, finished once: a second finish throws "digest finalized twice", data
// after the finish throws "digest update after finalize" (an empty update is always allowed).
class Digest {
public:
    explicit Digest(HashAlgorithm algorithm);
    Digest(Digest&&) noexcept = default;
    Digest& operator=(Digest&&) noexcept = default;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    HashAlgorithm algorithm() const { return algorithm_; }
    void update(const void* data, std::size_t length);
    std::string finishHex();

private:
    HashAlgorithm algorithm_;
    platform::EvpHash hash_;  // empty once finished
};

}  // namespace ovl::core
