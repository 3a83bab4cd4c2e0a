#include "commands/resume.h"

#include "capture/resume_archive.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "base/tool_error.h"

namespace ovl {

ResumeRequest parseResumeArguments(const Args& args) {
    if (args.size() < 3) throw ToolError("resume requires an incomplete archive directory");
    ResumeRequest request;
    request.archiveDir = pathFromUtf8(args[2]);
    for (std::size_t i = 3; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (argEquals(word, "--drive")) {
            request.driveNumber = parseIntOption(i, args);
        } else if (argEquals(word, "--allow-source-mismatch")) {
            request.allowSourceMismatch = true;
        } else if (argEquals(word, "--allow-low-space")) {
            request.allowLowSpace = true;
        } else if (argEquals(word, "--signer")) {
            request.signer = requireOptionValue(i, args);
        } else {
            throw ToolError("unknown argument: " + word);
        }
    }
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
