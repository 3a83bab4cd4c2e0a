/*
 * Builds help text as one string by walking the command records, so a command's lines appear
 * because its record holds them. Both the full text and the single-command text go through the
 * same helpers, which append synopses first and a titled option section after them. The full text
 * walks the records in separate passes, which puts internal commands in a block of their own near
 * the end. Nothing is printed here; the caller gets the string.
 */
#include "commands/usage.h"

#include "commands/command_table.h"
#include "commands/usage_rows.h"

namespace ovl::commands {
namespace {

// The options of no command: the global options every command accepts.
const UsageSection& globalSection() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const UsageSection section = {
        "GLOBAL OPTIONS:",
        {
            {"--porcelain",
             {"Machine-readable mode: stdout becomes one", "JSON event per line (NDJSON); human logs",
              "stay on stderr. Interactive prompts are", "disabled and elevation is never requested."}},
            {"--recovery-engine <path>",
             {"Deliberately use a user-supplied PAR2", "executable. Logged as unattested; the",
              "packaged engine remains hash-pinned by", "default."}},
            {"--control-dir <dir>",
             {"Directory a supervisor drops `cancel`,", "`pause`, and `resume` marker files into to",
              "control this run without a signal or a", "console. OSTRANDVALE_CONTROL_DIR is the",
              "equivalent environment variable. Accepted", "and ignored on Windows, where the named",
              "control events serve instead."}},
        }};
    return section;
}

void appendOption(std::string& out, const UsageOption& option) {
    // Two leading spaces plus the 25-column option field make 27, so wrapped help lines up under
    // the help on the option's own line.
    const std::string continuation(27, ' ');
    std::string first = std::string("  ") + option.text;
    std::size_t helpStart = 0;
    if (option.ownLine) {
        out += first + "\n";
    } else {
        const std::size_t width = std::string(option.text).size();
        // "--porcelain" has 11 characters and gets 14 spaces; "--recovery-engine <path>" has 24
        // and gets one. The test keeps the unsigned subtraction from wrapping around for longer
        // texts, and sends a text of exactly 25 to the other branch, where padding of zero would
        // have joined it to its help.
        if (width < 25) {
            first += std::string(25 - width, ' ');
        } else {
            first += "  ";  // a long option keeps two spaces before its help
        }
        // Needs at least one help line, since front() on an empty vector is undefined; only an
        // option on its own line may come without help.
        out += first + option.help.front() + "\n";
        helpStart = 1;
    }
    for (std::size_t i = helpStart; i < option.help.size(); ++i) {
        out += continuation + option.help[i] + "\n";
    }
}

void appendSynopses(std::string& out, const CommandRecord& record) {
    for (const UsageSynopsis& s : record.synopses) {
        out += std::string("  ostrandvale-cli ") + s.text + "\n";
        for (const char* line : s.continuation) {
            out += std::string(static_cast<std::size_t>(s.indent), ' ') + line + "\n";
        }
    }
}

// A section after the one before it, with its empty line; a command without one adds nothing.
void appendSection(std::string& out, const UsageSection& section) {
    if (section.title == nullptr) return;
    out += std::string("\n") + section.title + "\n";
    for (const UsageOption& option : section.options) appendOption(out, option);
}

}  // namespace

std::string commandUsageText(const std::string& word) {
    const CommandRecord* record = findCommandRecord(word);
    // The null test comes first because the other two read the record.
    if (record == nullptr || record->internal || record->synopses.empty()) return "";
    std::string out = "USAGE:\n";
    appendSynopses(out, *record);
    appendSection(out, record->section);
    out += "\nRun \"ostrandvale-cli help\" for every command, the global options and the exit codes.\n";
    return out;
}

std::string usageText() {
    std::string out;
    out += std::string("ostrandvale-cli ") + OVL_VERSION + "\n";
    out += "Long-term archival imaging of physical hard drives.\n";
    out += "\n";
    out += "USAGE:\n";
    for (const CommandRecord& record : commandRecords()) {
        if (!record.internal) appendSynopses(out, record);
    }
    appendSection(out, globalSection());
    // Internal records are not filtered out here: one with a titled section would have it listed
    // among the others.
    for (const CommandRecord& record : commandRecords()) appendSection(out, record.section);
    out += "\n";
    out += "INTERNAL (started by ostrandvale-cli itself, not typed by users):\n";
    for (const CommandRecord& record : commandRecords()) {
        if (record.internal) appendSynopses(out, record);
    }
    out += "\n";
    out += "EXIT CODES:\n";
    out += "  0 success, 1 no command, an unknown command or a bad global option,\n";
    out += "  2 failure (a command's own usage errors included), 3 unexpected error,\n";
    out += "  4 cancelled by user\n";
    return out;
}

}  // namespace ovl::commands
