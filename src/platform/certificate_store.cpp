/*
 * Turns a folder of PEM and PKCS#12 files into Certificate objects, each owning an OpenSSL
 * certificate and, where one was found, its private key. readCertificateStore lists and sorts the
 * regular files, loads each into memory and picks the parser by its first byte. A PKCS#12 file
 * yields its certificate together with the key it carries, while PEM keys are collected apart and
 * matched after the last file is read, so a key and its certificate may sit in different files. An
 * unusable file does not end the run; its reason goes to the skipped list.
 */
#include "platform/certificate_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/file_read.h"
#include "platform/known_folders.h"

namespace ovl::platform {
namespace {

// Store files are small; anything larger is not a certificate or key.
constexpr std::uint64_t kStoreFileLimit = std::uint64_t{16} << 20;

X509* asX509(void* p) { return static_cast<X509*>(p); }
EVP_PKEY* asKey(void* p) { return static_cast<EVP_PKEY*>(p); }

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reports the oldest queued OpenSSL error, then empties the queue so that one file's error cannot
// turn up as the reason for the next. An empty queue, or a code without a reason text, gives "not
// readable".
std::string libraryReason() {
    const unsigned long code = ERR_peek_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "not readable";
}

// The file's bytes, or a reason why they are not used.
bool readStoreFile(const std::filesystem::path& path, std::string& bytes, std::string& problem) {
    FileHandle file;
    int error = openForReading(path, file);
    std::uint64_t size = 0;
    if (error == 0) error = openFileSize(file.get(), size);
    // A file of exactly 16 MiB (16,777,216 bytes) still passes. The check runs before the buffer
    // is allocated and keeps the size within the int and long lengths that the parsers hand to
    // OpenSSL.
    if (error == 0 && size > kStoreFileLimit) {
        problem = "larger than 16 MiB";
        return false;
    }
    if (error == 0) {
        bytes.assign(static_cast<std::size_t>(size), '\0');
        std::size_t got = 0;
        error = readAt(file.get(), 0, bytes.data(), bytes.size(), got);
        // Cuts off the zero padding when fewer bytes arrived than the size announced, for instance
        // because the file shrank in between.
        bytes.resize(got);
    }
    if (error != 0) {
        problem = std::generic_category().message(error);
        return false;
    }
    return true;
}

// PKCS#12 without a password: its own certificate and key (the authority certificates it may
// carry belong to other stores).
bool readPkcs12(const std::string& bytes, std::vector<Certificate>& certificates, std::string& problem) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (!p12) {
        ERR_clear_error();
        problem = "neither PEM nor PKCS#12";
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* authorities = nullptr;
    // On success the key, the certificate and the stack belong to this function: the stack is
    // freed at once, and the other two either pass to a Certificate or are released here.
    if (PKCS12_parse(p12.get(), nullptr, &key, &certificate, &authorities) != 1) {
        problem = "PKCS#12 that cannot be opened without a password (" + libraryReason() + ")";
        return false;
    }
    sk_X509_pop_free(authorities, X509_free);
    if (certificate == nullptr) {
        // A container can parse well and still yield no certificate. A key that came out alone is
        // freed, not kept for matching.
        EVP_PKEY_free(key);
        problem = "PKCS#12 without a certificate";
        return false;
    }
    certificates.push_back(Certificate::adopt(certificate, key));
    return true;
}

bool isCertificateBlock(const char* name) {
    return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
           std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// Matches by ending, so one test covers "PRIVATE KEY", "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE
// KEY". For "RSA PRIVATE KEY" the comparison starts at 15 - 11 = 4. The length test has to come
// first, or a shorter name would put the pointer before its own start.
bool isPrivateKeyBlock(const char* name) {
    const std::size_t length = std::strlen(name);
    constexpr std::string_view suffix = "PRIVATE KEY";
    return length >= suffix.size() && std::string_view(name + length - suffix.size()) == suffix;
}

// Every certificate and unencrypted private key of a PEM file.
void readPem(const std::string& bytes, std::vector<Certificate>& certificates, std::vector<KeyPtr>& keys,
             std::vector<std::string>& notes) {
    // The BIO reads straight from `bytes` without copying, so the string must outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        // The decoders advance the pointer they are given. They get this copy, so `data` still
        // points at the start of the allocation when it is freed.
        const unsigned char* p = data;
        if (isCertificateBlock(name)) {
            X509* certificate = std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ? d2i_X509_AUX(nullptr, &p, length)
                                                                                : d2i_X509(nullptr, &p, length);
            if (certificate != nullptr) {
                certificates.push_back(Certificate::adopt(certificate, nullptr));
            } else {
                notes.push_back("a certificate that cannot be decoded (" + libraryReason() + ")");
            }
        } else if (isPrivateKeyBlock(name)) {
            // Encryption shows in two ways: PKCS#8 has a block name of its own, while older key
            // formats keep their usual name and say ENCRYPTED in the header lines. Such a key is
            // noted without trying to decode it.
            const bool encrypted = std::strcmp(name, PEM_STRING_PKCS8) == 0 ||
                                   (header != nullptr && std::strstr(header, "ENCRYPTED") != nullptr);
            EVP_PKEY* key = encrypted ? nullptr : d2i_AutoPrivateKey(nullptr, &p, length);
            if (key != nullptr) {
                keys.emplace_back(key);
            } else {
                notes.push_back(encrypted ? std::string("a private key protected by a password")
                                          : "a private key that cannot be decoded (" + libraryReason() + ")");
            }
        }
        // Each round gets three fresh buffers, so they are freed for blocks of other kinds too,
        // which pass without a note.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // The loop ends at the first place without a further PEM block.
    ERR_clear_error();
}

}  // namespace

Certificate::~Certificate() { release(); }

// The source is left with null pointers, so its destructor frees nothing and each reference is
// released once.
Certificate::Certificate(Certificate&& other) noexcept
    : x509_(std::exchange(other.x509_, nullptr)), key_(std::exchange(other.key_, nullptr)) {}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
    if (this != &other) {
        release();
        x509_ = std::exchange(other.x509_, nullptr);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

Certificate Certificate::adopt(void* x509, void* privateKey) {
    Certificate c;
    c.x509_ = x509;
    c.key_ = privateKey;
    return c;
}

void Certificate::release() {
    if (key_ != nullptr) EVP_PKEY_free(asKey(key_));
    if (x509_ != nullptr) X509_free(asX509(x509_));
    key_ = nullptr;
    x509_ = nullptr;
}

void Certificate::attachPrivateKey(void* privateKey) {
    // The new reference is taken before the old one is dropped, so attaching the key already held
    // cannot destroy it midway. With a null key, or when no reference can be taken, the
    // certificate keeps what it had.
    if (privateKey == nullptr || EVP_PKEY_up_ref(asKey(privateKey)) != 1) return;
    if (key_ != nullptr) EVP_PKEY_free(asKey(key_));
    key_ = privateKey;
}

std::vector<std::uint8_t> Certificate::der() const {
    if (x509_ == nullptr) return {};
    // The first call only measures; the second writes into the sized buffer and moves `p`, which
    // is why `bytes.data()` is not passed itself.
    const int length = i2d_X509(asX509(x509_), nullptr);
    if (length <= 0) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    unsigned char* p = bytes.data();
    if (i2d_X509(asX509(x509_), &p) != length) return {};
    return bytes;
}

std::string Certificate::displayName() const {
    if (x509_ == nullptr) return {};
    auto utf8 = [](const ASN1_STRING* value) {
        std::string text;
        unsigned char* out = nullptr;
        const int length = ASN1_STRING_to_UTF8(&out, value);
        if (length > 0) text.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
        OPENSSL_free(out);
        ERR_clear_error();
        return text;
    };
    const X509_NAME* subject = X509_get_subject_name(asX509(x509_));
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        // Starting at -1 makes the search include entry 0. Only the first entry of each kind is
        // considered; if its text is empty or cannot be converted, the next kind gets its turn.
        const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (at < 0) continue;
        const std::string text = utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (!text.empty()) return text;
    }
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(asX509(x509_), NID_subject_alt_name, nullptr, nullptr));
    std::string email;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && email.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_EMAIL) email = utf8(name->d.rfc822Name);
    }
    GENERAL_NAMES_free(names);
    ERR_clear_error();
    return email;
}

std::filesystem::path certificateStoreDirectory() {
    const std::filesystem::path data = userDataDirectory();
    if (data.empty()) return {};
    return data / "ostrandvale" / "certs";
}

int readCertificateStore(const std::filesystem::path& folder, CertificateStoreContents& out) {
    out = {};
    if (folder.empty()) return ENOENT;
    std::error_code error;
    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return error.value();
    // A failed increment() turns the iterator into the end, so the loop simply stops and the check
    // after it tells a broken listing from a complete one. Entries whose status cannot be read are
    // left out silently.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        std::error_code statusError;
        if (std::filesystem::is_regular_file(it->path(), statusError)) files.push_back(it->path());
    }
    if (error) return error.value();
    // Directory order is unspecified. Sorting makes the order of the certificates repeatable, and
    // also which key is tried first.
    std::sort(files.begin(), files.end());

    std::vector<KeyPtr> keys;
    for (const std::filesystem::path& path : files) {
        const std::string name = path.filename().string();
        std::string bytes;
        std::string problem;
        if (!readStoreFile(path, bytes, problem)) {
            out.skipped.push_back(name + ": " + problem);
            continue;
        }
        const std::size_t certificatesBefore = out.certificates.size();
        const std::size_t keysBefore = keys.size();
        std::vector<std::string> notes;
        // A DER encoded PKCS#12 file begins with the SEQUENCE tag 0x30, whereas PEM is text. An
        // empty file goes to the PEM branch and ends up with the note below.
        if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30) {
            if (!readPkcs12(bytes, out.certificates, problem)) notes.push_back(problem);
        } else {
            readPem(bytes, out.certificates, keys, notes);
        }
        // Compares counts because the vectors span all files. With 3 certificates and 1 key both
        // before and after, and no note yet, this file gave nothing.
        if (out.certificates.size() == certificatesBefore && keys.size() == keysBefore && notes.empty()) {
            notes.push_back("holds no certificate or private key");
        }
        for (const std::string& note : notes) out.skipped.push_back(name + ": " + note);
    }

    // A loose key belongs to the certificate whose public key it fits.
    for (Certificate& certificate : out.certificates) {
        if (certificate.hasPrivateKey()) continue;
        for (const KeyPtr& key : keys) {
            if (X509_check_private_key(asX509(certificate.x509()), key.get()) == 1) {
                // The certificate takes its own reference: a loose key starts at 1, rises to 2
                // here and drops back to 1 when `keys` goes out of scope. The key stays in the
                // list, so several certificates can share it.
                certificate.attachPrivateKey(key.get());
                break;
            }
        }
        // Each key that did not fit leaves a mismatch error in the queue.
        ERR_clear_error();
    }
    return 0;
}

}  // namespace ovl::platform
