#include "commands/resume.h"

#include "base/tool_error.h"
#include "capture/resume_archive.h"
#include "commands/option_table.h"
#include "core/paths.h"
#include "core/porcelain.h"

namespace ovl::commands {

namespace {

constexpr CommandOption<capture::ResumeRequest> kResumeOptions[] = {
    {"--drive", &capture::ResumeRequest::driveNumber},
    {"--allow-source-mismatch", &capture::ResumeRequest::allowSourceMismatch},
    {"--allow-low-space", &capture::ResumeRequest::allowLowSpace},
    {"--allow-system-drive", &capture::ResumeRequest::allowSystemDrive},
    {"--signer", &capture::ResumeRequest::signer},
};

}  // namespace

capture::ResumeRequest parseResumeArguments(const Args& args) {
    if (args.size() < 3) throw ToolError("resume requires an incomplete archive directory");
    capture::ResumeRequest request;
    request.archiveDir = core::pathFromUtf8(args[2]);
    parseCommandOptions(args, 3, kResumeOptions, request);
    return request;
}

int cmdResume(const Args& args) {
    const std::filesystem::path archiveDir = capture::resumeArchive(parseResumeArguments(args));
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendCStringField(event, "cmd", "resume");
        core::appendStringField(event, "archive_dir", core::pathToUtf8(archiveDir));
        core::emitEvent(event);
    }
    return 0;
}

std::vector<std::string_view> resumeOptionWords() { return optionWords(kResumeOptions); }

}  // namespace ovl::commands
