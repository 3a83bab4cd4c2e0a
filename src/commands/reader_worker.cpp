#include "commands/reader_worker.h"

#include <cstdio>

#include "base/tool_error.h"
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
    arguments.insert(arguments.end(), args.begin() + 2, args.end());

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
