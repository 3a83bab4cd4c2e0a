// What a command records before it changes an existing archive, so that its closing rebuild of
// "MANIFEST.sha256" cannot silently bless damage done meanwhile to the survival documents or to
// the list itself. Each digest is empty or 64 lower-case hex digits.
#pragma once

#include <string>

namespace ovl::archive {

struct ChecksumGuard {
    std::string priorList;        // the bytes of "MANIFEST.sha256" before the change, as read
    std::string priorListSha256;  // their SHA-256
    std::string recoverySha256;   // the digest that list gives for "RECOVERY.md"
    std::string readmeSha256;     // the digest that list gives for "README.txt"
};

}  // namespace ovl::archive
