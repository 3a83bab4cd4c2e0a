#include "commands/cli.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "archive/archive_owners.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "commands/usage.h"
#include "core/console_output.h"
#include "core/control.h"
#include "core/handed_folder_names.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "integrity/recovery_engine.h"
#include "platform/directory_lock.h"
#include "platform/folder_boundary.h"

namespace ovl::commands {
namespace {

// Usage goes to standard error in porcelain mode, where standard output carries only events.
void writeUsage(std::string_view text) {
    if (core::porcelainMode()) {
        core::writeStandardError(text);
    } else {
        core::writeStandardOutput(text);
    }
}

// The conversion the allocation worker's numeric arguments have always used: leading blanks
// and a sign accepted, reading stops at the first non-digit; no digits or overflow fail.
bool parseWorkerNumber(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE || parsed > limit) return false;
    value = parsed;
    return true;
}

int runAllocationWorkerEntry(const Args& args, const Dispatcher& dispatcher) {
    try {
        if (args.size() != 5) throw ToolError("invalid allocation worker arguments");
        std::uint64_t offset = 0;
        std::uint64_t sectorSize = 0;
        if (!parseWorkerNumber(args[3], std::numeric_limits<std::uint64_t>::max(), offset) ||
            !parseWorkerNumber(args[4], std::numeric_limits<std::uint32_t>::max(), sectorSize)) {
            throw ToolError("invalid allocation worker arguments");
        }
        if (sectorSize > 65536) throw ToolError("invalid allocation worker sector size");
        return dispatcher.allocationWorker(std::filesystem::path(args[2]), offset,
                                           static_cast<std::uint32_t>(sectorSize));
    } catch (const CancelledError& e) {
        // The parent takes any failure of the worker as a plan it cannot use.
        core::logError(e.what());
        return 2;
    } catch (const std::exception& e) {
        core::logError(e.what());
        return 2;
    } catch (...) {
        core::logError("unknown exception");
        return 2;
    }
}

int runReaderWorkerEntry(const Args& args, const Dispatcher& dispatcher) {
    bool relayed = false;
    try {
        return dispatcher.readerWorker(args, relayed);
    } catch (const CancelledError& e) {
        if (!relayed) core::emitHello();
        core::logError(e.what());
        core::emitDone(4);
        return 4;
    } catch (const std::exception& e) {
        if (!relayed) core::emitHello();
        core::logError(e.what());
        core::emitDone(2);
        return 2;
    }
}

// The record of a command the dispatcher runs; an entry served before dispatch has no handler.
const CommandRecord* findCommand(const std::string& word, const Dispatcher& dispatcher) {
    for (const auto& entry : dispatcher.commands) {
        if (entry.handler && argEquals(word, entry.word)) return &entry;
    }
    return nullptr;
}

bool isHelpWord(const std::string& word) {
    return argEquals(word, "--help") || argEquals(word, "-h") || argEquals(word, "help");
}

// One command's usage lines; a command the usage does not describe shows the whole usage.
void printCommandUsage(const std::string& word) {
    const std::string text = commandUsageText(word);
    if (text.empty()) {
        writeUsage(usageText());
        return;
    }
    writeUsage(text);
}

// A missing or unknown command word is no command's failure: the text on standard error and the
// usage say it, and no "log" event is emitted for either.
int refuseUsage(const std::string& shown) {
    core::writeStandardError(shown);
    writeUsage(usageText());
    return 1;
}

int refuseUnknownCommand(const std::string& word) { return refuseUsage("unknown command: " + word + "\n\n"); }

// The global options, read wherever they stand; every other word is kept for the command. Each
// takes effect as it is read, so a fault later on the line is reported in the mode already set.
struct GlobalOptions {
    const Dispatcher& dispatcher;
    bool engineGiven = false;
};

constexpr CommandOption<GlobalOptions> kGlobalOptions[] = {
    {"--porcelain", [](std::size_t&, const Args&, GlobalOptions&) { core::setPorcelainMode(); }},
    {"--control-dir",
     [](std::size_t& index, const Args& args, GlobalOptions& global) {
         const std::filesystem::path folder = requireFolderOptionValue(index, args);
         if (global.dispatcher.controlDirectory) global.dispatcher.controlDirectory(core::pathToUtf8(folder));
     }},
    {"--recovery-engine",
     [](std::size_t& index, const Args& args, GlobalOptions& global) {
         if (global.engineGiven) throw ToolError("--recovery-engine may be supplied only once");
         const std::filesystem::path engine = requirePathOptionValue(index, args);
         global.engineGiven = true;
         integrity::resolveRecoveryEngine(core::pathToUtf8(engine));
     }},
};

int runHandler(const CommandRecord& entry, const Args& args) {
    try {
        return entry.handler(args);
    } catch (const CancelledError& e) {
        core::logError(e.what());
        return 4;
    } catch (const ToolError& e) {
        core::logError(e.what());
        return 2;
    } catch (const std::exception& e) {
        core::logError(std::string("unexpected: ") + e.what());
        return 3;
    } catch (...) {
        core::logError("unexpected: unknown exception");
        return 3;
    }
}

// A record's check before rights are asked for; false when it failed (and said why).
bool precheckPasses(const CommandRecord& entry, const Args& args) {
    try {
        entry.precheck(args);
        return true;
    } catch (const ToolError& e) {
        core::logError(e.what());
        return false;
    }
}

// A command that needs root, run without it: refused in porcelain mode, else run again through
// sudo. Returns the exit code. The relaunch logs its request itself, when it can make one: a run
// that is only refused says so once, with the remedy.
int requestElevation(const Dispatcher& dispatcher) {
    if (core::porcelainMode()) {
        core::logError(
            "administrator privileges required; --porcelain never runs sudo, "
            "run the calling process as root");
        return 2;
    }
    try {
        if (!dispatcher.relaunchElevated) {
            throw ToolError(
                "administrator privileges required; run it as root "
                "(for example with sudo)");
        }
        const int code = dispatcher.relaunchElevated();
        if (code == -1) {
            core::logError(
                "sudo prompt was cancelled. Cannot proceed without administrator "
                "privileges.");
            return 2;
        }
        return code;
    } catch (const ToolError& e) {
        core::logError(e.what());
        return 2;
    }
}

}  // namespace

int dispatchCommand(const Args& args, const Dispatcher& dispatcher) {
    if (args.size() < 2) return refuseUsage("");
    const std::string& word = args[1];
    const CommandRecord* entry = findCommand(word, dispatcher);

    // The checks below belong to commands that exist; a word whose command is not built is
    // unknown, whatever rights it would need.
    if (entry != nullptr) {
        // "<command> --help" asks for help: nothing is checked, elevated or run.
        if (args.size() >= 3 && (argEquals(args[2], "--help") || argEquals(args[2], "-h"))) {
            printCommandUsage(word);
            return 0;
        }
        std::optional<platform::FolderBoundary> boundary;
        if (entry->inArchiveFolder && args.size() >= 3) boundary.emplace(core::folderPathFromUtf8(args[2]));
        if (entry->precheck && !entry->precheckUnelevatedOnly && !precheckPasses(*entry, args)) return 2;
        const bool elevated = dispatcher.isElevated ? dispatcher.isElevated() : false;
        if (entry->precheck && entry->precheckUnelevatedOnly && !elevated && !precheckPasses(*entry, args)) return 2;
        if (entry->rights == CommandRights::refusesRoot && elevated) {
            core::logError(entry->rootRefusal);
            return 2;
        }
        if (entry->rights == CommandRights::needsRoot && !elevated) {
            bool exempt = false;
            if (entry->runsUnelevated) {
                try {
                    exempt = entry->runsUnelevated(args);
                } catch (const ToolError& e) {
                    core::logError(e.what());
                    return 2;
                }
            }
            if (!exempt) return requestElevation(dispatcher);
        }
        return runHandler(*entry, args);
    }

    if (isHelpWord(word)) {
        if (args.size() < 3) {
            writeUsage(usageText());
            return 0;
        }
        if (findCommand(args[2], dispatcher) != nullptr || !commandUsageText(args[2]).empty()) {
            printCommandUsage(args[2]);
            return 0;
        }
        return refuseUnknownCommand(args[2]);
    }
    return refuseUnknownCommand(word);
}

int runCli(const Args& args, const Dispatcher& dispatcher) {
    // A child of this program names the folders it was handed as its parent named them.
    core::adoptHandedFolderNames();
    // And holds the archive folder's lock its parent handed it, as its parent does.
    platform::adoptHandedDirectoryLock();
    // And reads an archive for the account its parent works for.
    archive::adoptCallingAccount();
    Args kept;
    kept.reserve(args.size());
    if (!args.empty()) kept.push_back(args[0]);
    try {
        GlobalOptions global{dispatcher};
        for (std::size_t i = 1; i < args.size(); ++i) {
            const CommandOption<GlobalOptions>* option = findOption<GlobalOptions>(kGlobalOptions, args[i]);
            if (option == nullptr) {
                kept.push_back(args[i]);
            } else {
                readOption(*option, i, args, global);
            }
        }
    } catch (const ToolError& e) {
        core::emitHello();
        core::logError(e.what());
        core::emitDone(1);
        return 1;
    }

    if (kept.size() >= 2) {
        if (kept[1] == "allocation-worker" && dispatcher.allocationWorker) {
            return runAllocationWorkerEntry(kept, dispatcher);
        }
        if (kept[1] == "reader-worker" && dispatcher.readerWorker) {
            return runReaderWorkerEntry(kept, dispatcher);
        }
    }

    core::emitHello();
    integrity::announceRecoveryEngine();
    const int code = dispatchCommand(kept, dispatcher);
    if (code == 0 && kept.size() >= 2 && dispatcher.announceUpdate) {
        try {
            dispatcher.announceUpdate(kept[1]);
        } catch (...) {
            // The notice never changes the outcome of the command.
        }
    }
    // Before "done": a supervisor that sees it may start the next run with the same folder.
    core::removeMarkersActedOn();
    core::emitDone(code);
    return code;
}

}  // namespace ovl::commands
