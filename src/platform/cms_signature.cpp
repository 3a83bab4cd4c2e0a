/*
 * Makes and checks detached CMS signatures in memory with OpenSSL. Both directions wrap the
 * caller's bytes in read-only BIOs and clear the error queue first, so that a failure text
 * describes the current operation and not an earlier one. Signing throws ToolError when it fails,
 * while verification returns its failure in the result. A positive verification says that the
 * signature fits the content, not that the signer is trusted; that decision is left to the caller.
 */
#include "platform/cms_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "base/tool_error.h"
#include "platform/openssl_failure.h"

namespace ovl::platform {
namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct DigestFree {
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

constexpr std::string_view kTooLarge = "the data is larger than the library's 2 GiB buffers";

// Null when the bytes do not fit the library's int-sized memory buffers.
BioPtr memoryOf(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // An empty span may carry a null pointer; the library wants a buffer.
    static const std::uint8_t kNothing = 0;
    // The BIO refers to these bytes without copying them, so the span's memory has to stay valid
    // as long as the BIO is used.
    const void* data = bytes.empty() ? &kNothing : bytes.data();
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(bytes.size())));
}

}  // namespace

std::vector<std::uint8_t> signDetachedCms(const Certificate& signer, std::span<const std::uint8_t> content,
                                          std::string_view signOperation, std::string_view encodeOperation) {
    ERR_clear_error();
    if (!signer.hasPrivateKey()) {
        throw ToolError(describeOpenSslFailure(signOperation, "the certificate store holds no private key for it"));
    }
    // The exact bytes are signed: binary mode, no attributes, nothing but the signer's own
    // certificate, and the content left out of the result.
    constexpr unsigned int flags = CMS_BINARY | CMS_DETACHED | CMS_NOATTR | CMS_NOSMIMECAP | CMS_PARTIAL;
    BioPtr input = memoryOf(content);
    if (!input) throw ToolError(describeOpenSslFailure(signOperation, kTooLarge));
    // CMS_PARTIAL leaves the structure open, so the signer can be added with an explicitly chosen
    // digest. The content is hashed and signed only in CMS_final, which therefore must come after
    // CMS_add1_signer.
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    std::unique_ptr<EVP_MD, DigestFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!cms || !sha256 ||
        CMS_add1_signer(cms.get(), static_cast<X509*>(signer.x509()), static_cast<EVP_PKEY*>(signer.privateKey()),
                        sha256.get(), flags) == nullptr ||
        CMS_final(cms.get(), input.get(), nullptr, flags) != 1) {
        throw ToolError(describeOpenSslFailure(signOperation));
    }
    BioPtr output(BIO_new(BIO_s_mem()));
    if (!output || i2d_CMS_bio(output.get(), cms.get()) != 1) throw ToolError(describeOpenSslFailure(encodeOperation));
    char* data = nullptr;
    const long length = BIO_get_mem_data(output.get(), &data);
    if (length < 0) throw ToolError(describeOpenSslFailure(encodeOperation));
    // `data` points into memory owned by `output`, so the bytes are copied out before the BIO is
    // destroyed.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

CmsVerification verifyDetachedCms(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
                                  std::string_view operation) {
    ERR_clear_error();
    CmsVerification result;
    BioPtr signatureBio = memoryOf(signature);
    BioPtr contentBio = memoryOf(content);
    if (!signatureBio || !contentBio) {
        result.failure = describeOpenSslFailure(operation, kTooLarge);
        return result;
    }
    CmsPtr cms(d2i_CMS_bio(signatureBio.get(), nullptr));
    // No chain is built: trust comes only from fingerprints the caller names.
    if (!cms || CMS_verify(cms.get(), nullptr, nullptr, contentBio.get(), nullptr,
                           CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        result.failure = describeOpenSslFailure(operation);
        return result;
    }
    result.verified = true;
    // The signers are known only after a successful CMS_verify. The returned stack is the caller's
    // to free, but its certificates still belong to `cms`; hence the extra reference for the one
    // that is kept, and sk_X509_free, which frees the stack alone.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    if (signers != nullptr && sk_X509_num(signers) > 0) {
        X509* first = sk_X509_value(signers, 0);
        // If no reference can be taken, `verified` stays true with an empty signer, so callers
        // need to check both.
        if (first != nullptr && X509_up_ref(first) == 1) result.signer = Certificate::adopt(first, nullptr);
    }
    sk_X509_free(signers);
    ERR_clear_error();
    return result;
}

}  // namespace ovl::platform
