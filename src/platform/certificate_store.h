// The current user's personal certificate store: the folder
// ${XDG_DATA_HOME:-$HOME/.local/share}/ostrandvale/certs/ holding PEM files (certificates and
// unencrypted private keys; a key belongs to the certificate whose public key it fits) and
// PKCS#12 files without a password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovl::platform {

// One certificate, with its private key when the store holds one. Owns both.
class Certificate {
public:
    Certificate() = default;
    ~Certificate();
    Certificate(Certificate&& other) noexcept;
    Certificate& operator=(Certificate&& other) noexcept;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // Takes ownership of an X509* and an EVP_PKEY* (may be null).
    static Certificate adopt(void* x509, void* privateKey);

    bool isOpen() const { return x509_ != nullptr; }
    bool hasPrivateKey() const { return key_ != nullptr; }
    void* x509() const { return x509_; }       // X509*
    void* privateKey() const { return key_; }  // EVP_PKEY*
    // Gives the certificate a private key (another reference to it is taken).
    void attachPrivateKey(void* privateKey);

    // The DER encoding; empty when it cannot be encoded (the library's error stays queued).
    std::vector<std::uint8_t> der() const;
    // The simple display name: the subject's common name, else its organizational unit, else
    // its organization, else its e-mail address, else the first e-mail alternative name; empty
    // when it has none. UTF-8.
    std::string displayName() const;

private:
    void release();
    void* x509_ = nullptr;
    void* key_ = nullptr;
};

// The store folder; empty when the user has no data folder (neither XDG_DATA_HOME nor HOME).
std::filesystem::path certificateStoreDirectory();

struct CertificateStoreContents {
    std::vector<Certificate> certificates;  // in file-name order, then file order
    std::vector<std::string> skipped;       // file name + ": " + why nothing of it was usable
};

// Reads every regular file of the folder (links followed, no subfolders). Returns 0, or the
// errno when the folder cannot be listed.
int readCertificateStore(const std::filesystem::path& folder, CertificateStoreContents& out);

}  // namespace ovl::platform
