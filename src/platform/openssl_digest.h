// The platform's hash provider: one message digest computation through OpenSSL's EVP interface.
// Failures throw ToolError naming the library call, followed by " (" + the library's error
// text + ")".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovl::platform {

class EvpHash {
public:
    EvpHash() = default;
    ~EvpHash();
    EvpHash(EvpHash&& other) noexcept;
    // Releases its own computation first, then takes the other's and leaves the other empty.
    EvpHash& operator=(EvpHash&& other) noexcept;
    EvpHash(const EvpHash&) = delete;
    EvpHash& operator=(const EvpHash&) = delete;

    // Fetches the algorithm by its OpenSSL name ("SHA256", "SHA1", "MD5") and starts a
    // computation. `fetchCall` and `initCall` are the texts reported when either step fails.
    void open(const char* algorithm, const std::string& fetchCall, const std::string& initCall);
    bool isOpen() const { return context_ != nullptr; }

    // Feeds bytes; refused once the computation is finished or when nothing is open.
    void update(const void* data, std::size_t length);
    // Writes the digest (at most 64 bytes) and returns its length; refused a second time.
    std::size_t finish(std::uint8_t* out);

    // Frees the computation and the algorithm; the object is empty afterwards.
    void release();

private:
    void* algorithm_ = nullptr;  // EVP_MD*
    void* context_ = nullptr;    // EVP_MD_CTX*
    bool finished_ = false;
};

}  // namespace ovl::platform
