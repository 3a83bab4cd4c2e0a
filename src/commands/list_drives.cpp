#include "commands/list_drives.h"

#include <cstdio>
#include <optional>

#include "core/console_output.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_notes.h"

namespace ovl::commands {
namespace {

template <typename... Values>
std::string formatLine(const char* format, Values... values) {
    const int length = std::snprintf(nullptr, 0, format, values...);
    if (length <= 0) return {};
    std::string line(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, values...);
    line.resize(static_cast<std::size_t>(length));
    return line;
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
    std::string table =
        formatLine("%-5s %-8s %-10s %-20s %-28s %s\n", "NUM", "SIZE", "BUS", "SERIAL", "MODEL", "FLAGS");
    for (const auto& drive : drives) {
        std::string flags;
        if (drive.isSystem) flags += "SYSTEM ";
        if (drive.removable) flags += "REMOVABLE ";
        if (drive.unresponsive) flags += "NO-RESPONSE ";
        table += formatLine("%-5d %-8s %-10s %-20s %-28s %s\n", static_cast<int>(drive.number),
                            core::formatByteSize(drive.size).c_str(), drive.bus.c_str(), drive.serial.c_str(),
                            drive.model.c_str(), flags.c_str());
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
