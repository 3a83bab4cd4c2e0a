// Detached CMS SignedData (RFC 5652) over a byte string, DER encoded: SHA-256, the signer's
// certificate embedded as the only certificate, no signed or unsigned attributes, no
// revocation lists; and its verification without building any certificate chain.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certificate_store.h"

namespace ovl::platform {

// The signature of `content` by the certificate's private key. Throws ToolError with
// describeOpenSslFailure(signOperation) when the key cannot sign (also when the certificate has
// no private key), and describeOpenSslFailure(encodeOperation) when the result cannot be
// encoded. The result may be empty only if the library produced nothing.
std::vector<std::uint8_t> signDetachedCms(const Certificate& signer, std::span<const std::uint8_t> content,
                                          std::string_view signOperation, std::string_view encodeOperation);

struct CmsVerification {
    bool verified = false;
    std::string failure;  // describeOpenSslFailure(operation) when not verified
    Certificate signer;   // the certificate of the first signer; empty when none was exposed
};

// Checks every signer of the signature over exactly these content bytes, taking the signer's
// certificate from those carried in the signature. Never throws for a bad signature.
CmsVerification verifyDetachedCms(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> content,
                                  std::string_view operation);

}  // namespace ovl::platform
