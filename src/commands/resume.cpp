#include "commands/resume.h"

#include "archive/archive_folder_check.h"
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
    capture::ResumeRequest request;
    parsePositionalsAndOptions(args, 1, kResumeOptions, "resume requires an incomplete archive directory", request);
    request.archiveDir = folderArgument(args[2]);
    return request;
}

int cmdResume(const Args& args) {
    const capture::ResumeRequest request = parseResumeArguments(args);
    // A folder that is missing or no folder at all is named as such before its journal is looked
    // for; an empty argument is left to the resume itself, which names it as its usage fault.
    if (!request.archiveDir.empty()) archive::requireReadableArchiveFolder(request.archiveDir);
    const std::filesystem::path archiveDir = capture::resumeArchive(request);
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
