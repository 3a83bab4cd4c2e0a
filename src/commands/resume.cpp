#include "commands/resume.h"

#include "capture/resume_archive.h"
#include "commands/option_table.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "base/tool_error.h"

namespace ovl {

namespace {

constexpr CommandOption<ResumeRequest> kResumeOptions[] = {
    {"--drive", &ResumeRequest::driveNumber},
    {"--allow-source-mismatch", &ResumeRequest::allowSourceMismatch},
    {"--allow-low-space", &ResumeRequest::allowLowSpace},
    {"--signer", &ResumeRequest::signer},
};

}  // namespace

ResumeRequest parseResumeArguments(const Args& args) {
    if (args.size() < 3) throw ToolError("resume requires an incomplete archive directory");
    ResumeRequest request;
    request.archiveDir = pathFromUtf8(args[2]);
    parseCommandOptions(args, 3, kResumeOptions, request);
    return request;
}

int cmdResume(const Args& args) {
    const std::filesystem::path archiveDir = resumeArchive(parseResumeArguments(args));
    if (porcelainMode()) {
        std::string event = beginEvent("result");
        appendCStringField(event, "cmd", "resume");
        appendStringField(event, "archive_dir", pathToUtf8(archiveDir));
        emitEvent(event);
    }
    return 0;
}

}  // namespace ovl
