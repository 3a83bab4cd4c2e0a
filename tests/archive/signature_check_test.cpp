#include "archive/signature_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/cms_file_read.h"
#include "archive/manifest_signing.h"
#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/signing_store.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;

const char* const kVerifyFailure = "verifying detached CMS signature failed (OpenSSL error 0x";

class ManifestSignature : public ::testing::Test {
protected:
    void SetUp() override {
        made_ = test::makeCertificate(test::storeBelow(work_.path() / "data"), "signer", "Test Signer \xC3\xA9");
        if (!made_) GTEST_SKIP() << "skipped: the openssl tool is not available";
        fs::create_directories(archive_);
        test::writeText(archive_ / "manifest.toml", "[tool]\nname = \"ostrandvale-cli\"\n");
    }
    SignatureCheck check(const std::vector<std::string>& trusted = {}) {
        return checkManifestSignature(archive_, trusted);
    }

    test::TempDir work_;
    test::ScopedDataHome home_{work_.path() / "data"};
    fs::path archive_ = work_.path() / "archive";
    std::optional<test::TestCertificate> made_;
};

TEST_F(ManifestSignature, SignedBytesVerifyAndTrustComesOnlyFromTheList) {
    signManifest(archive_, made_->sha256);
    const std::string sha1 = test::plainHex(made_->sha1);
    const std::string sha256 = test::plainHex(made_->sha256);

    const SignatureCheck untrusted = check();
    EXPECT_EQ(untrusted.status, kSignatureValidUntrusted);
    EXPECT_EQ(untrusted.signer, "Test Signer \xC3\xA9");
    EXPECT_EQ(untrusted.sha1Fingerprint, sha1);
    EXPECT_EQ(untrusted.sha256Fingerprint, sha256);
    EXPECT_EQ(untrusted.message,
              "The exact manifest.toml bytes have a valid CMS signature, but the signer fingerprint was not in the "
              "explicit trusted list. No certificate-chain trust was inferred.");

    for (const std::vector<std::string>& list :
         {std::vector<std::string>{made_->sha1}, {std::string(64, 'a'), "sha256:" + made_->sha256}}) {
        const SignatureCheck trusted = check(list);
        EXPECT_EQ(trusted.status, kSignatureTrusted);
        EXPECT_EQ(trusted.message,
                  "The exact manifest.toml bytes have a valid CMS signature and the signer fingerprint matched the "
                  "explicit trusted list.");
    }
    EXPECT_EQ(check({std::string(40, 'b')}).status, kSignatureValidUntrusted);
    EXPECT_EQ(test::errorOf([&] { check({sha1.substr(1)}); }),
              "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits");
    // The list is compared in order; entries after a match are not looked at.
    EXPECT_EQ(check({sha1, "not a fingerprint"}).status, kSignatureTrusted);

    // Signing again replaces the signature, and it still verifies.
    test::writeText(archive_ / "manifest.toml", "[tool]\nname = \"changed\"\n");
    signManifest(archive_, made_->sha1);
    EXPECT_EQ(check({made_->sha1}).status, kSignatureTrusted);
}

TEST_F(ManifestSignature, EveryOtherOutcomeIsAVerdictWithoutCertificateFields) {
    const SignatureCheck unsigned_ = check({"never looked at"});
    EXPECT_EQ(unsigned_.status, kSignatureUnsigned);
    EXPECT_EQ(unsigned_.message, "No manifest.toml.p7s detached signature is present.");

    signManifest(archive_, made_->sha1);
    const auto good = test::readFileText(archive_ / "manifest.toml");
    const auto signature = test::readFileText(archive_ / "manifest.toml.p7s");
    const auto expectInvalid = [&](const std::string& message, bool prefix) {
        const SignatureCheck c = check({made_->sha1});
        EXPECT_EQ(c.status, kSignatureInvalid);
        if (prefix)
            EXPECT_TRUE(c.message.starts_with(message)) << c.message;
        else
            EXPECT_EQ(c.message, message);
        EXPECT_EQ(c.signer, "");
        EXPECT_EQ(c.sha1Fingerprint, "");
        EXPECT_EQ(c.sha256Fingerprint, "");
    };

    // Any changed byte of the manifest, a line ending or a final line feed included.
    for (const std::string& edited :
         {good + "\n", good.substr(0, good.size() - 1), std::string("[tool]\r\nname = \"ostrandvale-cli\"\n")}) {
        test::writeText(archive_ / "manifest.toml", edited);
        expectInvalid(kVerifyFailure, true);
    }
    test::writeText(archive_ / "manifest.toml", good);
    test::writeText(archive_ / "manifest.toml.p7s", "");
    expectInvalid("manifest.toml.p7s is empty.", false);
    test::writeText(archive_ / "manifest.toml.p7s", "not a CMS structure");
    expectInvalid(kVerifyFailure, true);
    test::writeText(archive_ / "manifest.toml.p7s", signature.substr(0, signature.size() / 2));
    expectInvalid(kVerifyFailure, true);
    test::writeText(archive_ / "manifest.toml.p7s", signature);
    fs::remove(archive_ / "manifest.toml");
    expectInvalid("A detached signature is present but manifest.toml is missing.", false);

    // A folder in the signature's place is not "unsigned".
    test::writeText(archive_ / "manifest.toml", good);
    fs::remove(archive_ / "manifest.toml.p7s");
    fs::create_directory(archive_ / "manifest.toml.p7s");
    EXPECT_EQ(test::errorOf([&] { check(); }),
              "failed to open file for reading: " + (archive_ / "manifest.toml.p7s").string());
}

TEST_F(ManifestSignature, ACertificateWithoutItsKeyCannotSign) {
    fs::remove(made_->key);
    EXPECT_EQ(test::errorOf([&] { signManifest(archive_, made_->sha1); }),
              "creating detached CMS signature (certificate may lack an accessible private key) failed: the "
              "certificate store holds no private key for it");
    EXPECT_FALSE(fs::exists(archive_ / "manifest.toml.p7s"));
    fs::remove(archive_ / "manifest.toml");
    EXPECT_EQ(test::errorOf([&] { signManifest(archive_, made_->sha1); }),
              "failed to open file for reading: " + (archive_ / "manifest.toml").string());
}

TEST(SignatureDeclaration, AgreesOnlyWithTheCertificateInTheSignature) {
    SignatureCheck valid;
    valid.status = kSignatureValidUntrusted;
    valid.sha1Fingerprint = std::string(40, 'a');
    valid.sha256Fingerprint = std::string(64, 'b');
    SignatureCheck invalid;
    invalid.status = kSignatureInvalid;
    invalid.message = "manifest.toml.p7s is empty.";
    const SignatureCheck unsigned_;
    const std::string scheme = "cms-detached-v1";
    const std::string file = "manifest.toml.p7s";

    struct Case {
        std::string scheme, file, fingerprint;
        const SignatureCheck& check;
        std::string error;
    };
    const Case cases[] = {
        {"", "", "", invalid, ""},
        {"", "", "", unsigned_, ""},
        {scheme, file, std::string(40, 'a'), valid, ""},
        {scheme, file, "SHA256:" + std::string(64, 'B'), valid, ""},
        {"", file, "x", valid, "manifest declares an unsupported signature scheme"},
        {"CMS-DETACHED-V1", file, "x", valid, "manifest declares an unsupported signature scheme"},
        {scheme, "", "x", valid, "manifest declares an invalid detached signature file"},
        {scheme, "./manifest.toml.p7s", "x", valid, "manifest declares an invalid detached signature file"},
        {scheme, file, "", valid, "manifest signature declaration has no signer fingerprint"},
        {scheme, file, "x", unsigned_, "manifest declares a detached signature, but manifest.toml.p7s is missing"},
        {scheme, file, "x", invalid, "manifest signature is invalid: manifest.toml.p7s is empty."},
        {scheme, file, std::string(40, 'c'), valid,
         "manifest signer fingerprint does not match the certificate in manifest.toml.p7s"},
        {scheme, file, "xyz", valid, "certificate fingerprint contains a non-hexadecimal character"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::errorOf([&] { checkSignatureDeclaration(c.scheme, c.file, c.fingerprint, c.check); }), c.error)
            << c.scheme << " " << c.file << " " << c.fingerprint;
    }
    SignatureCheck odd = valid;
    odd.status = 7;
    EXPECT_EQ(test::errorOf([&] { checkSignatureDeclaration(scheme, file, std::string(40, 'a'), odd); }),
              "manifest signature is invalid: ");
}

TEST(SignatureStatusName, NamesEveryValue) {
    EXPECT_EQ(signatureStatusName(0), "unsigned");
    EXPECT_EQ(signatureStatusName(1), "valid-untrusted");
    EXPECT_EQ(signatureStatusName(2), "trusted");
    EXPECT_EQ(signatureStatusName(3), "invalid");
    EXPECT_EQ(signatureStatusName(-1), "invalid");
    EXPECT_EQ(signatureStatusName(7), "invalid");
    EXPECT_FALSE(isTrustedSigner(std::string(40, 'a'), std::string(64, 'b'), {}));
}

TEST(ReadFileForCms, ReadsWholeFilesAndNamesEachFault) {
    test::TempDir work;
    const fs::path file = work.path() / "f";
    test::writeText(file, std::string("a\0b", 3));
    EXPECT_EQ(readFileForCms(file), (std::vector<std::uint8_t>{'a', 0, 'b'}));
    test::writeText(file, "");
    EXPECT_TRUE(readFileForCms(file).empty());

    EXPECT_EQ(test::errorOf([&] { readFileForCms(work.path() / "missing"); }),
              "failed to open file for reading: " + (work.path() / "missing").string());
    EXPECT_EQ(test::errorOf([&] { readFileForCms(work.path()); }),
              "failed to open file for reading: " + work.path().string());
    // Refused by its size before anything is read (the file is sparse).
    fs::resize_file(file, kCmsFileSizeLimit + 1);
    EXPECT_EQ(test::errorOf([&] { readFileForCms(file); }),
              "file is too large for the host CMS APIs: " + file.string());
}

}  // namespace
}  // namespace ovl::archive
