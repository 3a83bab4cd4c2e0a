// The extract command: an archive's raw disk image written to one file, optionally salvaging
// chunks that no longer match their hashes.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/options.h"
#include "integrity/salvage_report.h"

namespace ovl::commands {

// "extract <archive-dir> <output.img> [--salvage]"; 2 when a salvaged image had to zero frames or
// does not match the manifest's hash, else 0.
// Every other failure is thrown.
int cmdExtract(const Args& args);

// Extracts (salvage allowed only with `salvage`; a local report stands in for a null one) and
// logs "Extracted raw image: " + the output path.
void extractAndAnnounce(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath, bool salvage,
                        integrity::SalvageReport* report);

// The option words extract accepts, read from the table its parser uses.
std::vector<std::string_view> extractOptionWords();

}  // namespace ovl::commands
