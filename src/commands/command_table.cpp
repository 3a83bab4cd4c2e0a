#include "commands/command_table.h"

#include "commands/archive_command.h"
#include "commands/browse.h"
#include "commands/catalog_files.h"
#include "commands/check_updates.h"
#include "commands/doctor.h"
#include "commands/drive_health.h"
#include "commands/elevation_exemptions.h"
#include "commands/export_bag.h"
#include "commands/extract.h"
#include "commands/health.h"
#include "commands/index_files.h"
#include "commands/info.h"
#include "commands/inspect.h"
#include "commands/list_drives.h"
#include "commands/list_files.h"
#include "commands/mount.h"
#include "commands/reader_worker.h"
#include "commands/repair.h"
#include "commands/repair_set.h"
#include "commands/report.h"
#include "commands/resume.h"
#include "commands/scheduled_health.h"
#include "commands/settings.h"
#include "commands/sign.h"
#include "commands/signature.h"
#include "commands/update_notice.h"
#include "commands/verify.h"
#include "core/child_process.h"
#include "core/control.h"
#include "core/paths.h"
#include "files/allocation_worker.h"
#include "base/tool_error.h"
#include "platform/elevation.h"
#include "platform/host.h"
#include "update/user_settings.h"

namespace ovl::commands {

int relaunchElevated(const Args& original) {
    const std::string sudo = platform::findOnPath("sudo");
    const auto executable = platform::executablePath();
    if (!platform::isInteractiveConsole() || sudo.empty() || executable.empty()) {
        throw ToolError("administrator privileges required; run it as root (for example with sudo)");
    }
    const Args arguments(original.begin() + (original.empty() ? 0 : 1), original.end());
    return platform::runUnderSudo(sudo, executable.string(), arguments);
}

Dispatcher defaultDispatcher(const Args& original) {
    Dispatcher d;
    // Commands join this table as their subsystems are built, in the order the dispatcher
    // compares them: list-drives, doctor, inspect, archive, resume, info, report, export-bag,
    // health, repair, repair-set, verify, extract, browse, catalog-files, index-image,
    // extract-files, mount, index-files, list-files, search, scheduled-health, drive-health,
    // sign, signature, check-updates, settings, unmount.
    d.commands.push_back({"list-drives", cmdListDrives});
    d.commands.push_back({"doctor", cmdDoctor});
    d.commands.push_back({"inspect", cmdInspect});
    d.commands.push_back({"archive", cmdArchive});
    d.commands.push_back({"resume", cmdResume, true});
    d.commands.push_back({"info", cmdInfo, true});
    d.commands.push_back({"report", cmdReport, true});
    d.commands.push_back({"export-bag", cmdExportBag, true});
    d.commands.push_back({"health", cmdHealth, true});
    d.commands.push_back({"repair", cmdRepair, true});
    d.commands.push_back({"repair-set", cmdRepairSet});
    d.commands.push_back({"verify", cmdVerify, true});
    d.commands.push_back({"extract", cmdExtract, true});
    d.commands.push_back({"browse", [](const Args& a) { return cmdBrowse(a, false); }, true});
    d.commands.push_back({"catalog-files", [](const Args& a) { return cmdCatalogFiles(a, false); }, true});
    d.commands.push_back({"index-image", [](const Args& a) { return cmdCatalogFiles(a, true); }, true});
    d.commands.push_back({"catalog-worker", cmdCatalogWorker, true});  // the capture's own child only
    d.commands.push_back({"extract-files", [](const Args& a) { return cmdBrowse(a, true); }, true});
    d.commands.push_back({"mount", cmdMount, true});
    d.commands.push_back({"index-files", cmdIndexFiles, true});
    d.commands.push_back({"list-files", cmdListFiles, true});
    d.commands.push_back({"search", cmdSearch});
    d.commands.push_back({"scheduled-health", cmdScheduledHealth});
    d.commands.push_back({"drive-health", cmdDriveHealth});
    d.commands.push_back({"sign", cmdSign, true});
    d.commands.push_back({"signature", cmdSignature, true});
    d.commands.push_back({"check-updates", cmdCheckUpdates});
    d.commands.push_back({"settings", cmdSettings});
    d.commands.push_back({"unmount", cmdUnmount, true});
    d.allocationWorker = files::runAllocationWorker;
    d.readerWorker = cmdReaderWorker;
    d.mountPrecheck = mountPrecheck;
    d.archivePrecheck = archivePrecheck;
    d.elevationNotRequired = elevationNotRequired;
    d.isElevated = [] { return platform::isProcessElevated(); };
    d.relaunchElevated = [original] { return relaunchElevated(original); };
    d.announceUpdate = [](const std::string& word) { announceAvailableUpdate(word); };
    d.controlDirectory = [](const std::string& folder) { core::setControlDirectory(core::pathFromUtf8(folder)); };
    // Root reached without sudo drops its unprivileged steps to "nobody" or the account the
    // settings name.
    if (platform::isProcessElevated()) {
        core::setStandInAccount(update::loadSettings().unprivilegedAccount, update::settingsPath());
    }
    return d;
}

}  // namespace ovl::commands
