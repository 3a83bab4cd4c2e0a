// The resume command: continue an interrupted capture in its archive directory.
#pragma once

#include <string_view>
#include <vector>

#include "capture/resume_request.h"
#include "commands/options.h"

namespace ovl::commands {

// The request of "resume <archive-dir> [--drive N] [--allow-source-mismatch] [--allow-low-space]
// [--signer <fingerprint>]"; the last of a repeated option wins. Throws ToolError.
capture::ResumeRequest parseResumeArguments(const Args& args);

// Parses, resumes and reports the archive directory; 0 on success, every failure thrown.
int cmdResume(const Args& args);

// The option words resume accepts, read from the table its parser uses.
std::vector<std::string_view> resumeOptionWords();

}  // namespace ovl::commands
