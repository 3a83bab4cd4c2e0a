/*
 * Wraps one OpenSSL digest computation in a movable owner of the fetched algorithm and its
 * context. A computation runs through open, any number of updates and one finish; after that the
 * object must be opened again before it takes more bytes. The context pointer tells whether a
 * computation exists and the finished flag whether it has ended, and both are checked before the
 * library is called. Library failures leave through one helper that turns the error queue into an
 * exception.
 */
#include "platform/openssl_digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <utility>

#include "base/tool_error.h"

namespace ovl::platform {
namespace {

EVP_MD* asAlgorithm(void* p) { return static_cast<EVP_MD*>(p); }
EVP_MD_CTX* asContext(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The oldest queued library error, or a stand-in when the library queued none.
[[noreturn]] void throwLibraryError(const std::string& call, const char* fallback) {
    // This removes the entry it returns; the rest of the queue is cleared below, so that a later
    // failure does not report an error left over from this one.
    const unsigned long code = ERR_get_error();
    std::string detail = fallback;
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        detail = text;
    }
    ERR_clear_error();
    throw ToolError(call + " (" + detail + ")");
}

}  // namespace

EvpHash::~EvpHash() { release(); }

// The source is left with null pointers, so its destructor frees nothing that now belongs to this
// object.
EvpHash::EvpHash(EvpHash&& other) noexcept
    : algorithm_(std::exchange(other.algorithm_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      finished_(std::exchange(other.finished_, false)) {}

EvpHash& EvpHash::operator=(EvpHash&& other) noexcept {
    if (this != &other) {
        release();
        algorithm_ = std::exchange(other.algorithm_, nullptr);
        context_ = std::exchange(other.context_, nullptr);
        finished_ = std::exchange(other.finished_, false);
    }
    return *this;
}

void EvpHash::release() {
    if (context_ != nullptr) EVP_MD_CTX_free(asContext(context_));
    if (algorithm_ != nullptr) EVP_MD_free(asAlgorithm(algorithm_));
    context_ = nullptr;
    algorithm_ = nullptr;
    finished_ = false;
}

void EvpHash::open(const char* algorithm, const std::string& fetchCall, const std::string& initCall) {
    // Reopening drops an earlier computation, finished or not, and resets the finished flag for
    // the new one.
    release();
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    if (md == nullptr) throwLibraryError(fetchCall, "algorithm unavailable");
    // Stored before the context is made, so that release() frees the algorithm if the next step
    // fails.
    algorithm_ = md;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
        // The context is not yet a member, so release() would miss it and it is freed by hand.
        if (context != nullptr) EVP_MD_CTX_free(context);
        release();
        throwLibraryError(initCall, "could not start the hash");
    }
    context_ = context;
}

void EvpHash::update(const void* data, std::size_t length) {
    if (context_ == nullptr) throwLibraryError("EVP_DigestUpdate", "no hash object");
    if (finished_) throwLibraryError("EVP_DigestUpdate", "hash object already finished");
    if (EVP_DigestUpdate(asContext(context_), data, length) != 1) {
        throwLibraryError("EVP_DigestUpdate", "hashing failed");
    }
}

std::size_t EvpHash::finish(std::uint8_t* out) {
    if (context_ == nullptr) throwLibraryError("EVP_DigestFinal_ex", "no hash object");
    if (finished_) throwLibraryError("EVP_DigestFinal_ex", "hash object already finished");
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(asContext(context_), out, &length) != 1) {
        throwLibraryError("EVP_DigestFinal_ex", "finishing failed");
    }
    // Set only after success. The library allows no further update on a finalised context until it
    // is initialised again.
    finished_ = true;
    return length;
}

}  // namespace ovl::platform
