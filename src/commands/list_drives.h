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

// The console table: a header line and one line per drive, in columns of 5, 8, 10, 20 and 28
// characters before the flags; a longer value is never cut and pushes the rest of its line right.
std::string formatDriveTable(const std::vector<sources::DriveInfo>& drives);

}  // namespace ovl::commands
