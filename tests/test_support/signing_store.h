// Certificates for tests of signing: self-signed ones made by `openssl req -x509` into a
// certificate store folder, their fingerprints as the openssl tool reports them, and a scoped
// XDG_DATA_HOME that points the program's store at a test folder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support/external_tools.h"
#include "test_support/scoped_environment.h"

namespace ovl::test {

// Sets XDG_DATA_HOME for the scope and puts the previous value back afterwards.
class ScopedDataHome {
public:
    explicit ScopedDataHome(const std::filesystem::path& folder) : variable_("XDG_DATA_HOME", folder.string()) {}

private:
    ScopedEnvironment variable_;
};

// The store folder below a data home.
inline std::filesystem::path storeBelow(const std::filesystem::path& dataHome) {
    return dataHome / "ostrandvale" / "certs";
}

struct TestCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
    std::string sha1;                   // as openssl prints it: upper case, colon-separated
    std::string sha256;
};

// "SHA1 Fingerprint=AB:CD:..." -> "AB:CD:...".
inline std::string fingerprintOf(const std::filesystem::path& certificate, const char* digest) {
    std::string text = shellOutput("openssl x509 -noout -fingerprint -" + std::string(digest) + " -in " +
                                   shellQuote(certificate.string()));
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) return {};
    text = text.substr(equals + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A self-signed P-256 certificate "<name>.crt" with its key "<name>.key" in `folder`. Returns
// nothing when the openssl tool is missing or fails.
inline std::optional<TestCertificate> makeCertificate(const std::filesystem::path& folder, const std::string& name,
                                                      const std::string& commonName) {
    if (!haveProgram("openssl")) return std::nullopt;
    std::filesystem::create_directories(folder);
    TestCertificate made{folder / (name + ".crt"), folder / (name + ".key"), {}, {}};
    const std::string command =
        "openssl req -utf8 -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj " +
        shellQuote("/CN=" + commonName) + " -keyout " + shellQuote(made.key.string()) + " -out " +
        shellQuote(made.certificate.string()) + " 2>/dev/null";
    if (!runShell(command)) return std::nullopt;
    made.sha1 = fingerprintOf(made.certificate, "sha1");
    made.sha256 = fingerprintOf(made.certificate, "sha256");
    if (made.sha1.empty() || made.sha256.empty()) return std::nullopt;
    return made;
}

// Lower-case hex without separators, as the program reports fingerprints.
inline std::string plainHex(const std::string& fingerprint) {
    std::string out;
    for (char c : fingerprint) {
        if (c == ':') continue;
        out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace ovl::test
