/*
 * Hashes data through the platform's hash provider and maps algorithm values to names and digest
 * lengths. Both classes open their provider hash in the constructor, take bytes through update and
 * end with one finish. Each checks the length the provider reports before handing out a result.
 * Digest also tracks whether its hash is still open, while Sha256 leaves misuse to the provider.
 */
#include "core/digest.h"

#include "base/tool_error.h"
#include "core/text.h"

namespace ovl::core {
namespace {

// Folds values outside the enumerators into SHA256, so the names, the length and the hash opened
// for such a value agree: HashAlgorithm(7) gives "sha256" and 32 bytes.
HashAlgorithm normalized(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::SHA1 || algorithm == HashAlgorithm::MD5 ? algorithm : HashAlgorithm::SHA256;
}

}  // namespace

std::string_view digestTextName(HashAlgorithm algorithm) {
    switch (normalized(algorithm)) {
        case HashAlgorithm::SHA1:
            return "sha1";
        case HashAlgorithm::MD5:
            return "md5";
        default:
            return "sha256";
    }
}

std::optional<HashAlgorithm> parseHashAlgorithm(std::string_view text) {
    if (text == "sha256" || text == "SHA256" || text == "sha-256") return HashAlgorithm::SHA256;
    if (text == "sha1" || text == "SHA1" || text == "sha-1") return HashAlgorithm::SHA1;
    if (text == "md5" || text == "MD5") return HashAlgorithm::MD5;
    return std::nullopt;
}

std::string_view digestProviderName(HashAlgorithm algorithm) {
    switch (normalized(algorithm)) {
        case HashAlgorithm::SHA1:
            return "SHA1";
        case HashAlgorithm::MD5:
            return "MD5";
        default:
            return "SHA256";
    }
}

std::size_t digestByteLength(HashAlgorithm algorithm) {
    switch (normalized(algorithm)) {
        case HashAlgorithm::SHA1:
            return 20;
        case HashAlgorithm::MD5:
            return 16;
        default:
            return 32;
    }
}

Sha256::Sha256() { hash_.open("SHA256", "EVP_MD_fetch(SHA256)", "EVP_DigestInit_ex(SHA256)"); }

void Sha256::update(const void* data, std::size_t length) {
    // An empty update never reaches the provider, so data may be null when length is 0.
    if (length == 0) return;
    hash_.update(data, length);
}

std::array<std::uint8_t, 32> Sha256::finish() {
    // 64 bytes hold the longest digest OpenSSL produces by default (EVP_MAX_MD_SIZE), so the
    // length can be checked after the call.
    std::uint8_t bytes[64];
    const std::size_t length = hash_.finish(bytes);
    std::array<std::uint8_t, 32> out{};
    if (length != out.size()) throw ToolError("EVP_DigestFinal_ex (unexpected digest length)");
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i];
    return out;
}

std::string Sha256::finishHex() {
    const auto bytes = finish();
    return hexEncode(bytes.data(), bytes.size());
}

std::string sha256Hex(const void* data, std::size_t length) {
    Sha256 hash;
    hash.update(data, length);
    return hash.finishHex();
}

// Stores the normalized value, so algorithm() reports what is really computed, not the raw
// argument.
Digest::Digest(HashAlgorithm algorithm) : algorithm_(normalized(algorithm)) {
    const std::string name(digestProviderName(algorithm_));
    hash_.open(name.c_str(), "EVP_MD_fetch(" + std::string(digestTextName(algorithm_)) + ")", "EVP_DigestInit_ex");
}

void Digest::update(const void* data, std::size_t length) {
    // This test stands before the open check, which is why an empty update passes even after the
    // finish.
    if (length == 0) return;
    if (!hash_.isOpen()) throw ToolError("digest update after finalize");
    hash_.update(data, length);
}

std::string Digest::finishHex() {
    if (!hash_.isOpen()) throw ToolError("digest finalized twice");
    std::uint8_t bytes[64];
    const std::size_t length = hash_.finish(bytes);
    // Released before the length check, so the object counts as finished even when that check
    // throws. The order also matters for update, which recognises a finished digest by the closed
    // hash.
    hash_.release();
    if (length != digestByteLength(algorithm_)) throw ToolError("EVP_DigestFinal_ex (unexpected digest length)");
    return hexEncode(bytes, length);
}

}  // namespace ovl::core
