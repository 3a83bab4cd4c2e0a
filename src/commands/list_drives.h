// The list-drives command: the drives that can be captured, one line or one "drive" event each.
#pragma once

#include <string>
#include <vector>

#include "commands/options.h"
#include "sources/drive_info.h"

namespace ovl::commands {

// Enumerates the drives and writes them; takes no options (further arguments are ignored) and
// always returns 0.
int cmdListDrives(const Args& args);

// Writes the listing of `drives`: "drive" events in porcelain mode, otherwise the table (or
// "(no drives found)") on standard output.
void writeDriveListing(const std::vector<sources::DriveInfo>& drives);

// The console table: a header line and one line per drive, each column as wide as its longest
// value (and never narrower than its header's place).
std::string formatDriveTable(const std::vector<sources::DriveInfo>& drives);

}  // namespace ovl::commands
