#include "commands/list_drives.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/console_output.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_notes.h"

namespace ovl::commands {
namespace {

// The columns before FLAGS and their widths. Each value is padded to its width and never cut:
// a longer one pushes the rest of its own line to the right.
constexpr std::size_t kColumns = 5;
constexpr std::array<std::size_t, kColumns> kWidths = {5, 8, 10, 20, 28};

// One line: each column padded to its width and a space, then the flags as they are.
std::string formatLine(const std::array<std::string, kColumns>& cells, const std::string& flags) {
    std::string line;
    for (std::size_t i = 0; i < kColumns; ++i) {
        line += cells[i];
        line.append(kWidths[i] - std::min(kWidths[i], cells[i].size()) + 1, ' ');
    }
    return line + flags + "\n";
}

void emitDriveEvent(const sources::DriveInfo& drive) {
    std::string event = core::beginEvent("drive");
    core::appendIntField(event, "number", drive.number);
    core::appendStringField(event, "model", drive.model);
    core::appendStringField(event, "serial", drive.serial);
    core::appendStringField(event, "bus", drive.bus);
    core::appendUnsignedField(event, "size_bytes", drive.size);
    core::appendUnsignedField(event, "sector_size", drive.sectorSize);
    core::appendBoolField(event, "removable", drive.removable);
    core::appendBoolField(event, "is_system_drive", drive.isSystem);
    core::appendBoolField(event, "unresponsive", drive.unresponsive);
    core::appendCStringField(event, "media", sources::mediaKindName(drive.mediaKind));
    core::appendStringField(event, "retention_advice", sources::flashRetentionNote(drive.isFlash(), std::nullopt));
    core::appendStringArrayField(event, "notes", sources::driveWarnings(drive));
    core::emitEvent(event);
}

}  // namespace

std::string formatDriveTable(const std::vector<sources::DriveInfo>& drives) {
    std::string table = formatLine({"NUM", "SIZE", "BUS", "SERIAL", "MODEL"}, "FLAGS");
    for (const auto& drive : drives) {
        std::string flags;
        if (drive.isSystem) flags += "SYSTEM ";
        if (drive.removable) flags += "REMOVABLE ";
        if (drive.unresponsive) flags += "NO-RESPONSE ";
        // The drive's own strings (a serial from its VPD page, a loop device's backing file) are
        // shown as the log shows a path, so that none can steer the terminal or break a line.
        table += formatLine(
            {std::to_string(drive.number), core::formatByteSize(drive.size), core::escapeControlCharacters(drive.bus),
             core::escapeControlCharacters(drive.serial), core::escapeControlCharacters(drive.model)},
            flags);
    }
    return table;
}

void writeDriveListing(const std::vector<sources::DriveInfo>& drives) {
    if (core::porcelainMode()) {
        for (const auto& drive : drives) emitDriveEvent(drive);
        return;
    }
    if (drives.empty()) {
        core::writeStandardOutput("(no drives found)\n");
        return;
    }
    core::writeStandardOutput(formatDriveTable(drives));
}

int cmdListDrives(const Args& /*args*/) {
    writeDriveListing(sources::enumerateDrives());
    return 0;
}

}  // namespace ovl::commands
