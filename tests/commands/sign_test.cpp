/*
 * Tests signing of an existing archive as a transaction over three files: the manifest, its
 * detached signature and the checksum list. The fixture builds a small valid archive and a
 * certificate in a temporary store, and the tests compare snapshots of the three files taken
 * before and after a call. Failures are provoked by damaging the archive or by replacing entries
 * of SignSteps, the set of replaceable functions handed to signArchive. The manifest is written
 * before the signature, and the signature before the list is rebuilt, so a late failure has
 * earlier writes to undo.
 */
#include "commands/sign.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "archive/archive_guides.h"
#include "archive/checksum_list.h"
#include "archive/checksum_verification.h"
#include "archive/manifest_reader.h"
#include "archive/manifest_signature_table.h"
#include "archive/manifest_signing.h"
#include "archive/manifest_writer.h"
#include "base/tool_error.h"
#include "commands/signature.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/signing_store.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

namespace fs = std::filesystem;

// The order is relied on by index: in a FileState, 0 is the manifest, 1 the signature and 2 the
// checksum list. A change in the number of names needs the same change in FileState.
constexpr std::array<const char*, 3> kTransactionFiles = {"manifest.toml", "manifest.toml.p7s", "MANIFEST.sha256"};

// The three files of the transaction as they are now; nullopt for an absent one.
using FileState = std::array<std::optional<std::string>, 3>;

// Each test gets its own temporary folder, with the certificate store below "data" and the archive
// in "archive-1". Keeping them apart means that the store's files do not end up in the archive's
// checksum list.
class SignCommand : public ::testing::Test {
protected:
    void SetUp() override {
        made_ = test::makeCertificate(test::storeBelow(work_.path() / "data"), "signer", "Archive Signer");
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tests can use
        // made_ without checking it.
        if (!made_) GTEST_SKIP() << "skipped: the openssl tool is not available";
        fs::create_directories(dir_);
        archive::ArchiveManifest record;
        record.tool = {"ostrandvale-cli", "2.1.1"};
        record.capture.date_utc = "2025-01-31T23:59:59Z";
        record.format.image_base_name = "image.img.zst";
        record.format.chunk_size = std::uint64_t{1} << 30;
        // Both sizes are 5 because the chunk file holds the five bytes of "chunk". The size and
        // the hash must agree with the file written below, or signing would refuse the archive as
        // damaged.
        record.chunks = {{"image.img.zst.part0001", 5, 5, test::sha256Of("chunk")}};
        archive::writeManifest(dir_, record);
        test::writeText(dir_ / "image.img.zst.part0001", "chunk");
        test::writeText(dir_ / "README.txt", archive::readmeText());
        test::writeText(dir_ / "RECOVERY.md", archive::recoveryText());
        // The list is built last because it hashes what is on disk. It then covers four files: the
        // manifest, the chunk, README.txt and RECOVERY.md. Signing adds the signature as the
        // fifth.
        archive::buildChecksumListUnguarded(dir_);
    }

    FileState files() const { return filesOf(dir_); }

    // Static and given a folder, so that tests working on copies of the archive can take snapshots
    // too.
    static FileState filesOf(const fs::path& dir) {
        FileState state;
        for (std::size_t i = 0; i < kTransactionFiles.size(); ++i) {
            const fs::path path = dir / kTransactionFiles[i];
            // Folders are tested first because exists() is true for them as well, and a folder
            // cannot be read as text. One test does put a folder at the signature's path.
            if (fs::is_directory(path))
                state[i] = "(a folder)";
            else if (fs::exists(path))
                state[i] = test::readFileText(path);
        }
        return state;
    }

    std::string fingerprint() const { return made_->sha256; }

    // Members are initialised in the order they are declared: home_ and dir_ both take their paths
    // from work_, so work_ must stay first. It is also destroyed last, after the data home has
    // been released.
    test::TempDir work_;
    test::ScopedDataHome home_{work_.path() / "data"};
    fs::path dir_ = work_.path() / "archive-1";
    std::optional<test::TestCertificate> made_;
};

Args signArgs(std::initializer_list<std::string> rest) {
    Args args = {"ostrandvale-cli", "sign"};
    args.insert(args.end(), rest);
    return args;
}

TEST_F(SignCommand, SignsDeclaresAndListsTheArchive) {
    // Taken before signing, because the expected manifest is computed by applying the signature
    // patch to the old text.
    const std::string prior = test::readFileText(dir_ / "manifest.toml");
    // A later --cert replaces an earlier one, which is never looked at.
    EXPECT_EQ(cmdSign(signArgs({dir_.string(), "--cert", "bogus", "--cert", fingerprint()})), 0);

    const std::string signedText = test::readFileText(dir_ / "manifest.toml");
    EXPECT_EQ(signedText, archive::patchManifestSignatureTable(prior, fingerprint()));
    // Signed under the SHA-256 fingerprint but checked against a trusted list with only the SHA-1
    // one: either form must identify the same certificate. The check near the end of the test does
    // the reverse.
    const archive::SignatureCheck check = archive::checkManifestSignature(dir_, {made_->sha1});
    EXPECT_EQ(check.status, archive::kSignatureTrusted);
    const archive::ArchiveManifest manifest = archive::readManifest(dir_);
    EXPECT_EQ(manifest.signature.signer_fingerprint, test::plainHex(made_->sha256));
    archive::checkSignatureDeclaration(manifest.signature.scheme, manifest.signature.file,
                                       manifest.signature.signer_fingerprint, check);
    // The list covers the new manifest and the signature.
    EXPECT_EQ(archive::verifyArchiveChecksums(dir_, {}), 5u);

    // Signing again with the same certificate keeps the manifest's bytes.
    EXPECT_EQ(cmdSign(signArgs({dir_.string(), "--cert", made_->sha1})), 0);
    EXPECT_NE(test::readFileText(dir_ / "manifest.toml"), signedText);  // now declares the SHA-1 form
    // The "sha1:" prefix must make no difference to the manifest, so the run after it, with the
    // bare digits, has to reproduce the same bytes.
    EXPECT_EQ(cmdSign(signArgs({dir_.string(), "--cert", "sha1:" + made_->sha1})), 0);
    const std::string again = test::readFileText(dir_ / "manifest.toml");
    EXPECT_EQ(cmdSign(signArgs({dir_.string(), "--cert", made_->sha1})), 0);
    EXPECT_EQ(test::readFileText(dir_ / "manifest.toml"), again);
    EXPECT_EQ(archive::checkManifestSignature(dir_, {made_->sha256}).status, archive::kSignatureTrusted);
    EXPECT_EQ(archive::verifyArchiveChecksums(dir_, {}), 5u);
}

TEST_F(SignCommand, RefusesBadCommandLinesBeforeTouchingAnything) {
    const FileState before = files();
    // An empty --cert value counts as no certificate, whereas a --cert at the end of the line is a
    // missing value. "12:34" has only four digits, so it is refused for its length.
    const std::pair<Args, std::string> cases[] = {
        {signArgs({}), "sign requires an archive directory"},
        {signArgs({dir_.string()}), "sign requires --cert <fingerprint>"},
        {signArgs({dir_.string(), "--cert", ""}), "sign requires --cert <fingerprint>"},
        {signArgs({dir_.string(), "--cert"}), "missing value for --cert"},
        {signArgs({dir_.string(), "--cert", fingerprint(), "--force"}), "unknown argument: --force"},
        {signArgs({dir_.string(), "--cert", "12:34"}),
         "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
        {signArgs({(work_.path() / "none").string(), "--cert", fingerprint()}),
         "archive directory not found: " + (work_.path() / "none").string()},
    };
    // The number of arguments is printed on failure as a rough pointer to the row.
    for (const auto& c : cases) EXPECT_EQ(test::errorOf([&] { cmdSign(c.first); }), c.second) << c.first.size();
    EXPECT_EQ(files(), before);

    const Args signature = {"ostrandvale-cli", "signature"};
    EXPECT_EQ(test::errorOf([&] { cmdSignature(signature); }), "signature requires an archive directory");
    EXPECT_EQ(test::errorOf([&] {
                  cmdSignature({"ostrandvale-cli", "signature", dir_.string(), "--trusted"});
              }),
              "missing value for --trusted");
    EXPECT_EQ(test::errorOf([&] {
                  cmdSignature({"ostrandvale-cli", "signature", dir_.string(), "--strict"});
              }),
              "unknown argument: --strict");
}

TEST_F(SignCommand, ChangesNothingWhenTheArchiveCannotBeSignedSafely) {
    // Refused by the survival-document preflight: without its list the archive's promise is unknown.
    const std::string list = test::readFileText(dir_ / "MANIFEST.sha256");
    fs::remove(dir_ / "MANIFEST.sha256");
    // The snapshot is taken after the test's own damage, here and again below, so the comparison
    // covers only what signArchive did.
    FileState before = files();
    EXPECT_EQ(test::errorOf([&] { signArchive(dir_, fingerprint(), defaultSignSteps()); }),
              "cannot safely update this existing archive without its prior MANIFEST.sha256: failed to open for "
              "hashing: " +
                  (dir_ / "MANIFEST.sha256").string());
    EXPECT_EQ(files(), before);
    // The list has to be back, or the second case would stop at the same refusal and never reach
    // the patch.
    test::writeText(dir_ / "MANIFEST.sha256", list);

    // Refused by the patch: the manifest's TOML leaves the declaration ambiguous.
    test::writeText(dir_ / "manifest.toml", test::readFileText(dir_ / "manifest.toml") + "[[signature]]\n");
    before = files();
    EXPECT_EQ(test::errorOf([&] { signArchive(dir_, fingerprint(), defaultSignSteps()); }),
              "manifest.toml contains an ambiguous [signature] namespace");
    EXPECT_EQ(files(), before);
}

// A certificate the store does not hold is named before the chunks are hashed and before the
// transaction starts, so none of its steps runs.
TEST_F(SignCommand, ACertificateNotInTheStoreIsRefusedBeforeAnyStep) {
    // 64 hexadecimal digits make a well-formed SHA-256 fingerprint, so the refusal comes from the
    // store lookup and not from the format check.
    const std::string absent(64, 'c');
    SignSteps steps = defaultSignSteps();
    bool stepRan = false;
    // The stubs only record that they were called. Had either run, stepRan would be true even if a
    // roll-back had hidden its effect on the files.
    steps.writeManifest = [&stepRan](const fs::path&, const std::string&) { stepRan = true; };
    steps.writeSignature = [&stepRan](const fs::path&, const std::string&, const std::string&) { stepRan = true; };
    test::writeText(dir_ / "image.img.zst.part0001", "CHUNK");  // found only if the chunks were hashed
    const FileState before = files();
    EXPECT_EQ(test::errorOf([&] { signArchive(dir_, absent, steps); }),
              "no certificate with fingerprint " + absent + " exists in the certificate folder " +
                  test::storeBelow(work_.path() / "data").string());
    EXPECT_FALSE(stepRan);
    EXPECT_EQ(files(), before);
}

// The rebuilt list would vouch for whatever it hashes, and a declaration the reader does not see
// would leave an archive that signature and verify refuse: each is refused with nothing changed.
TEST_F(SignCommand, RefusesToBlessDamageOrADeclarationTheReaderDoesNotSee) {
    const std::string part = "image.img.zst.part0001";
    // The returned function keeps its own copy of the text, since it runs long after the argument
    // it was made from is gone.
    const auto appendToManifest = [](const std::string& text) {
        return [text](const fs::path& dir) {
            test::writeText(dir / "manifest.toml", test::readFileText(dir / "manifest.toml") + text);
        };
    };
    const std::string unreadable = "signed manifest.toml does not read back as signed: ";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        std::string message;
    } cases[] = {
        {"damaged chunk", [&](const fs::path& dir) { test::writeText(dir / part, "CHUNK"); },
         "refusing to replace MANIFEST.sha256 because chunk " + part + " SHA-256 mismatch: manifest says " +
             test::sha256Of("chunk") + " but file hashes to " + test::sha256Of("CHUNK")},
        {"missing chunk", [&](const fs::path& dir) { fs::remove(dir / part); },
         "refusing to replace MANIFEST.sha256 because missing chunk file: " + part},
        {"edited listed file",
         [](const fs::path& dir) {
             // The list is rebuilt while the file has its first text and the file is edited
             // afterwards, so only the stored hash is out of date. The chunk is intact, which
             // leaves this mismatch as the sole reason to refuse.
             test::writeText(dir / "SUMMARY.txt", "Capture complete.\n");
             archive::buildChecksumListUnguarded(dir);
             test::writeText(dir / "SUMMARY.txt", "Capture complete, no read errors.\n");
         },
         "refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for SUMMARY.txt"},
        {"comment after a value", appendToManifest("[signature]\nscheme = \"cms-detached-v1\" # set by hand\n"),
         unreadable + "manifest declares an unsupported signature scheme"},
        {"comment after the header", appendToManifest("[signature] # set by hand\n"),
         unreadable + "manifest declares no signature"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work_.path() / ("case-" + std::to_string(++n));
        // Each case damages a fresh copy, case-1 to case-5, so no damage carries over into the
        // next case and the fixture's archive stays intact.
        fs::copy(dir_, dir, fs::copy_options::recursive);
        c.arrange(dir);
        const FileState before = filesOf(dir);
        EXPECT_EQ(test::errorOf([&] { signArchive(dir, fingerprint(), defaultSignSteps()); }), c.message);
        EXPECT_EQ(filesOf(dir), before);
    }
}

// What the transaction sees when one of its steps fails after (or instead of) doing its work.
struct Injection {
    const char* name;
    std::function<void(SignSteps&)> apply;
    std::string message;
};

// Most entries wrap a step: the real function runs first and the failure follows, so its changes
// are already on disk when the roll-back begins. The helper fail is captured by copy because the
// returned functions outlive this call.
std::vector<Injection> injections() {
    const auto fail = [](const char* where) { throw ToolError(std::string("injected failure after ") + where); };
    return {
        {"manifest write",
         [fail](SignSteps& s) {
             // The real step is copied into the wrapper before the member is overwritten. Reading
             // s.writeManifest at call time would find the wrapper itself and recurse without end.
             // The other wrappers do the same.
             s.writeManifest = [fail, real = s.writeManifest](const fs::path& p, const std::string& t) {
                 real(p, t);
                 fail("the manifest write");
             };
         },
         "injected failure after the manifest write"},
        {"signature write",
         [fail](SignSteps& s) {
             s.writeSignature = [fail, real = s.writeSignature](const fs::path& d, const std::string& f,
                                                                const std::string& m) {
                 real(d, f, m);
                 fail("the signature write");
             };
         },
         "injected failure after the signature write"},
        {"checksum rebuild",
         [fail](SignSteps& s) {
             s.rebuildChecksumList = [fail, real = s.rebuildChecksumList](const fs::path& d,
                                                                          const archive::ChecksumGuard& g) {
                 real(d, g);
                 fail("the checksum rebuild");
             };
         },
         "injected failure after the checksum rebuild"},
        {"signature check",
         [fail](SignSteps& s) {
             s.checkSignature = [fail, real = s.checkSignature](const fs::path& d, const std::vector<std::string>& t) {
                 real(d, t);
                 fail("the signature check");
                 // Never reached, but it gives the lambda its return type. Without it the lambda
                 // would return void and could not be stored as this step.
                 return archive::SignatureCheck{};
             };
         },
         "injected failure after the signature check"},
        {"untrusted new signature",
         [](SignSteps& s) {
             // The caller's trusted fingerprints are dropped and an empty list is passed on. The
             // signature itself stays valid, so this covers a result that is refused without any
             // exception from the step.
             s.checkSignature = [real = s.checkSignature](const fs::path& d, const std::vector<std::string>&) {
                 return real(d, {});
             };
         },
         "new detached signature did not verify: The exact manifest.toml bytes have a valid CMS signature, but the "
         "signer fingerprint was not in the explicit trusted list. No certificate-chain trust was inferred."},
        {"report",
         [fail](SignSteps& s) {
             // The real report is not called here. The failure in its place shows that even the
             // step after the signature check is still inside the roll-back.
             s.report = [fail](const fs::path&, const archive::SignatureCheck&) { fail("the report"); };
         },
         "injected failure after the report"},
    };
}

TEST_F(SignCommand, AFailureAtEachStepRestoresAllThreeFilesByteForByte) {
    for (const bool signedBefore : {false, true}) {
        if (signedBefore) {
            // The first signature declares the SHA-1 form while the attempts below use SHA-256.
            // The manifest would therefore really change, and a roll-back that did nothing would
            // show up in the comparison.
            ASSERT_EQ(signArchive(dir_, made_->sha1, defaultSignSteps()), 0);
        }
        const FileState before = files();
        // Confirms the starting point: on the first pass the roll-back has to remove a new
        // signature, on the second it has to bring back the old one.
        ASSERT_EQ(before[1].has_value(), signedBefore);
        for (const Injection& injection : injections()) {
            SignSteps steps = defaultSignSteps();
            injection.apply(steps);
            // After a complete roll-back the step's own message must arrive unaltered, without the
            // "signing failed" wording used when files could not be restored.
            EXPECT_EQ(test::errorOf([&] { signArchive(dir_, fingerprint(), steps); }), injection.message)
                << injection.name << (signedBefore ? " (signed before)" : "");
            EXPECT_EQ(files(), before) << injection.name << (signedBefore ? " (signed before)" : "");
        }
        // The archive is still whole: its list verifies and it signs normally afterwards.
        EXPECT_EQ(archive::verifyArchiveChecksums(dir_, {}), signedBefore ? 5u : 4u);
    }
    EXPECT_EQ(signArchive(dir_, fingerprint(), defaultSignSteps()), 0);
}

TEST_F(SignCommand, RollsBackAroundTheRealStepsOwnFailures) {
    const FileState before = files();
    // The checksum rebuild refuses because README.txt changed while signing; its own message
    // reaches the user and the new signature is removed again.
    SignSteps steps = defaultSignSteps();
    // The signature is really made first and the protected file changed right after it, which
    // places the change between the preflight and the rebuild of the list.
    steps.writeSignature = [this](const fs::path& dir, const std::string& fp, const std::string& manifest) {
        archive::signManifestBytes(dir, fp, manifest);
        test::writeText(dir_ / "README.txt", "changed meanwhile\n");
    };
    EXPECT_EQ(test::errorOf([&] { signArchive(dir_, fingerprint(), steps); }),
              "refusing to replace MANIFEST.sha256 because protected README.txt changed after preflight");
    EXPECT_EQ(files(), before);
    // README.txt is not one of the three files in the transaction, so the roll-back leaves the
    // edit alone and the test must restore it itself.
    test::writeText(dir_ / "README.txt", archive::readmeText());

    // A certificate whose private key is not in the store fails in the signing step.
    fs::remove(made_->key);
    EXPECT_EQ(test::errorOf([&] { signArchive(dir_, fingerprint(), defaultSignSteps()); }),
              "creating detached CMS signature (certificate may lack an accessible private key) failed: the "
              "certificate store holds no private key for it");
    EXPECT_EQ(files(), before);

    // An exception of any kind is rethrown unchanged after the roll-back.
    steps = defaultSignSteps();
    // The private key is still missing at this point. The int arrives nevertheless, because the
    // manifest step throws before the signing step needs the key.
    steps.writeManifest = [real = steps.writeManifest](const fs::path& p, const std::string& t) {
        real(p, t);
        throw 42;
    };
    EXPECT_THROW(signArchive(dir_, fingerprint(), steps), int);
    EXPECT_EQ(files(), before);
}

TEST_F(SignCommand, NamesEveryFileThatCouldNotBePutBack) {
    const FileState before = files();
    const fs::path signature = dir_ / "manifest.toml.p7s";
    // Covers an exception with a message and one without. When the roll-back fails too, both come
    // out as one ToolError-style text; the thrown int cannot carry the list of files, so fixed
    // words stand for its cause.
    for (const bool standard : {true, false}) {
        SignSteps steps = defaultSignSteps();
        // Something that cannot be removed now stands where no signature was.
        steps.writeSignature = [&](const fs::path&, const std::string&, const std::string&) {
            // Writing below the signature's path turns that path into a folder with something in
            // it, which the roll-back cannot remove as a file.
            test::writeText(signature / "blocker", "x");
            if (standard) throw ToolError("signature step failed");
            throw 7;
        };
        const std::string cause = standard ? "signature step failed" : "unknown non-standard exception";
        EXPECT_EQ(test::errorOf([&] { signArchive(dir_, fingerprint(), steps); }),
                  "signing failed: " + cause + "; exact rollback also failed; " + signature.string() +
                      ": failed to remove transactional file " + signature.string() + ": Is a directory");
        // The other two files were still put back.
        const FileState after = files();
        // The signature's entry is left out on purpose: it now reads "(a folder)", where the
        // snapshot had nothing.
        EXPECT_EQ(after[0], before[0]);
        EXPECT_EQ(after[2], before[2]);
        // Clears the blocking folder so the second pass starts again from an unsigned archive.
        fs::remove_all(signature);
    }
}

}  // namespace
}  // namespace ovl::commands
