#include "commands/reader_worker.h"

#include <cstdio>

#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/child_process.h"
#include "core/console_output.h"
#include "core/paths.h"
#include "core/porcelain.h"

namespace ovl::commands {
namespace {

constexpr std::uint64_t kWorkerOutputLimit = std::uint64_t{64} << 20;

void relayWorkerOutput(bool& childWrote, const char* bytes, std::size_t count) {
    childWrote = true;
    core::writeStandardOutput(std::string_view(bytes, count));
}

}  // namespace

int cmdReaderWorker(const Args& args, bool& childWrote) {
    if (args.size() < 3) throw ToolError("reader-worker requires browse, extract-files or catalog-files");
    const std::string& word = args[2];
    if (word != "browse" && word != "extract-files" && word != "catalog-files") {
        throw ToolError("reader-worker only accepts filesystem reading commands");
    }
    std::vector<std::string> arguments;
    if (core::porcelainMode()) arguments.emplace_back("--porcelain");
    arguments.push_back(word);
    // The worker starts in the root folder: the folders named after the word (the archive, and
    // extract-files' output) are named from this working folder first. An option word in their
    // place is left for the worker to refuse.
    const std::size_t folders = word == "extract-files" ? 2 : 1;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const bool folder = i < 3 + folders && !args[i].empty() && !isOptionWord(args[i]);
        arguments.push_back(folder ? core::pathToUtf8(core::absolutePathForChild(core::folderPathFromUtf8(args[i])))
                                   : args[i]);
    }

    core::ProcessOptions options;
    options.captureOutput = true;
    options.mergeStderr = false;
    options.dropElevation = true;
    options.ownProgram = true;
    options.onOutput = [&childWrote](const char* bytes, std::size_t count) {
        relayWorkerOutput(childWrote, bytes, count);
    };
    options.outputLimit = kWorkerOutputLimit;
    options.cancellable = true;
    options.pollIntervalMs = 200;
    options.killWaitMs = 5000;
    return core::runChildProcess(core::executableDirectory() / "ostrandvale-cli", arguments, options).exitCode;
}

}  // namespace ovl::commands
