/*
 * Runs one update check and reports its result, either as a porcelain event or as text built by
 * updateCheckReport. The address comes from a default that an option can replace. A check that
 * could not be completed is a result like the others, carried in the status and detail.
 */
#include "commands/check_updates.h"

#include <cstdio>

#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/porcelain.h"
#include "update/update_check.h"

namespace ovl::commands {

const char* updateStatusWord(int status) {
    switch (status) {
        case update::kUpToDate:
            return "up-to-date";
        case update::kUpdateAvailable:
            return "update-available";
        // Any status other than the two above counts as unavailable, which matches the "Could not
        // check" branch of updateCheckReport. A new status needs a case in both.
        default:
            return "unavailable";
    }
}

std::string updateCheckReport(const update::UpdateCheckResult& result) {
    std::string out;
    if (result.status == update::kUpToDate) {
        return "Ostrandvale " + result.currentVersion + " is the current version.\n";
    }
    // From here on only an available update is left, so the lines below may use the latest
    // version. Optional parts are tested one by one because an empty one would leave a stray blank
    // line or empty brackets.
    if (result.status != update::kUpdateAvailable) {
        out = "Could not check for updates.\n";
        if (!result.detail.empty()) out += result.detail + "\n";
        return out;
    }
    if (result.critical) out += "An update is available that affects archive integrity.\n\n";
    out += "Installed: " + result.currentVersion + "\n";
    out += "Available: " + result.latestVersion;
    if (!result.released.empty()) out += "  (released " + result.released + ")";
    out += "\n";
    if (!result.summary.empty()) out += "\n" + result.summary + "\n";
    if (!result.releasesUrl.empty()) out += "\n" + result.releasesUrl + "\n";
    out += "\nNothing has been downloaded or changed. Ostrandvale never installs updates by itself.\n";
    return out;
}

namespace {

struct CheckUpdatesOptions {
    // Stands unless --url overwrites it during parsing.
    std::string address = update::kUpdateManifestAddress;
};

constexpr CommandOption<CheckUpdatesOptions> kCheckUpdatesOptions[] = {
    {"--url", &CheckUpdatesOptions::address},
};

}  // namespace

int cmdCheckUpdates(const Args& args) {
    CheckUpdatesOptions options;
    parseCommandOptions(args, 2, kCheckUpdatesOptions, options);
    const update::UpdateCheckResult result = update::checkForUpdates(options.address);
    // The event sends all fields whatever the status, so a reader must look at "status" before
    // relying on the version or release fields.
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("update-check");
        core::appendStringField(event, "status", updateStatusWord(result.status));
        core::appendStringField(event, "current_version", result.currentVersion);
        core::appendStringField(event, "latest_version", result.latestVersion);
        core::appendStringField(event, "released", result.released);
        core::appendBoolField(event, "critical", result.critical);
        core::appendStringField(event, "summary", result.summary);
        core::appendStringField(event, "releases_url", result.releasesUrl);
        core::appendStringField(event, "detail", result.detail);
        core::emitEvent(event);
        return 0;
    }
    const std::string text = updateCheckReport(result);
    core::writeStandardOutput(text);
    return 0;
}

std::vector<std::string_view> checkUpdatesOptionWords() { return optionWords(kCheckUpdatesOptions); }

}  // namespace ovl::commands
