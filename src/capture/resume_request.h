// What the user asked of a resume: the archive directory and the few choices a journal cannot
// hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ovl::capture {

struct ResumeRequest {
    std::filesystem::path archiveDir;
    std::int32_t driveNumber = -1;  // -1: no --drive
    bool allowSourceMismatch = false;
    bool allowLowSpace = false;
    // The system drive may be read: only this command line can say so, never the journal, which
    // the archive's owner can write.
    bool allowSystemDrive = false;
    std::string signer;  // empty: keep the journal's signer
};

}  // namespace ovl::capture
