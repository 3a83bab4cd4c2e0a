/*
 * Looks up signing certificates by fingerprint in a store folder and checks what is found or which
 * error is raised. The fixture makes a fresh key pair with openssl and points the data home at a
 * temporary folder, so the search reads only what the test put there. Tests fill the store step by
 * step and search in between, so the order of the steps decides each result.
 */
#include "archive/signing_certificate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/tool_error.h"
#include "test_support/error_text.h"
#include "test_support/signing_store.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;

// Gives the message of the error the search throws, or an empty text if a certificate is found.
std::string searchError(const std::string& fingerprint) {
    return test::errorOf([&] { findSigningCertificate(fingerprint); });
}

class SigningCertificate : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, so the tests can use made_ without
        // checking it.
        made_ = test::makeCertificate(work_.path() / "made", "signer", "Test Signer");
        if (!made_) GTEST_SKIP() << "skipped: the openssl tool is not available";
    }
    fs::path store() const { return test::storeBelow(work_.path() / "data"); }

    test::TempDir work_;
    // Its path is built from work_, so it has to be declared after it.
    test::ScopedDataHome home_{work_.path() / "data"};
    std::optional<test::TestCertificate> made_;
};

TEST_F(SigningCertificate, FindsAPemPairByEitherFingerprintInAnyWrittenForm) {
    fs::create_directories(store());
    fs::copy_file(made_->certificate, store() / "signer.pem");
    fs::copy_file(made_->key, store() / "signer-key.pem");
    const auto other = test::makeCertificate(work_.path() / "made", "other", "Other Signer");
    ASSERT_TRUE(other);
    // One file holding both a certificate and its key.
    test::runShell("cat " + test::shellQuote(other->key.string()) + " " +
                   test::shellQuote(other->certificate.string()) + " > " +
                   test::shellQuote((store() / "other.pem").string()));
    // A file that is no certificate must not stop the search.
    test::writeWholeFile(store() / "README", {'n', 'o', 't', 'e', '\n'});

    for (const std::string& form :
         {made_->sha1, made_->sha256, "SHA256:" + made_->sha256, test::plainHex(made_->sha1)}) {
        const platform::Certificate found = findSigningCertificate(form);
        ASSERT_TRUE(found.isOpen()) << form;
        EXPECT_TRUE(found.hasPrivateKey()) << form;
        EXPECT_EQ(found.displayName(), "Test Signer");
        EXPECT_EQ(certificateSha1Fingerprint(found), test::plainHex(made_->sha1));
        EXPECT_EQ(certificateSha256Fingerprint(found), test::plainHex(made_->sha256));
    }
    // In other.pem the key stands before the certificate, so the pair has to be read in that order
    // too.
    const platform::Certificate second = findSigningCertificate(other->sha256);
    EXPECT_EQ(second.displayName(), "Other Signer");
    EXPECT_TRUE(second.hasPrivateKey());
}

TEST_F(SigningCertificate, ReadsPkcs12WithoutAPasswordOnly) {
    fs::create_directories(store());
    // The leading blank matters: it ends the argument "pass:" in the command below, which makes
    // the export password empty.
    const std::string pair =
        " -in " + test::shellQuote(made_->certificate.string()) + " -inkey " + test::shellQuote(made_->key.string());
    ASSERT_TRUE(test::runShell("openssl pkcs12 -export -passout pass:" + pair + " -out " +
                               test::shellQuote((store() / "signer.p12").string())));
    const platform::Certificate found = findSigningCertificate(made_->sha1);
    EXPECT_TRUE(found.hasPrivateKey());

    const auto locked = test::makeCertificate(work_.path() / "made", "locked", "Locked Signer");
    ASSERT_TRUE(locked);
    ASSERT_TRUE(test::runShell("openssl pkcs12 -export -passout pass:secret -in " +
                               test::shellQuote(locked->certificate.string()) + " -inkey " +
                               test::shellQuote(locked->key.string()) + " -out " +
                               test::shellQuote((store() / "locked.p12").string())));
    // A file locked with a password is passed over like one that does not match, without an error
    // of its own.
    EXPECT_EQ(searchError(locked->sha1), "no certificate with fingerprint " + test::plainHex(locked->sha1) +
                                             " exists in the certificate folder " + store().string());
}

TEST_F(SigningCertificate, NamesEachWayTheSearchFails) {
    // This has to run before the folder is created, since it expects the folder to be missing.
    EXPECT_EQ(searchError(made_->sha1),
              "opening the certificate folder " + store().string() + " failed (errno 2): No such file or directory");

    fs::create_directories(store());
    fs::copy_file(made_->certificate, store() / "a.pem");
    // A certificate without its key is found; signing with it fails later.
    EXPECT_FALSE(findSigningCertificate(made_->sha256).hasPrivateKey());
    // Forty digits is the length of a SHA-1 fingerprint, so the text is well formed and only a
    // match is lacking.
    EXPECT_EQ(searchError(std::string(40, '0')),
              "no certificate with fingerprint 0000000000000000000000000000000000000000 exists in the certificate "
              "folder " +
                  store().string());
    EXPECT_EQ(searchError("sha1:zz"), "certificate fingerprint contains a non-hexadecimal character");

    // The same certificate imported twice.
    fs::copy_file(made_->certificate, store() / "b.pem");
    // a.pem is still in the store, so b.pem makes a second match and the search refuses to pick
    // one.
    EXPECT_EQ(searchError(made_->sha1), "more than one certificate in the certificate folder " + store().string() +
                                            " has fingerprint " + test::plainHex(made_->sha1));
}

}  // namespace
}  // namespace ovl::archive
