// The repair pass: brings one archive directory back to a verified state by restoring damaged
// or missing chunks from replicas or from their PAR2 sets, making sure every chunk has a healthy
// set, rebuilding the frame index and, under the checksum guard, "MANIFEST.sha256", then
// verifying the archive. It never rewrites the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovl::integrity {

struct RepairPassResult {
    int chunks_ok = 0;
    int chunks_repaired_par2 = 0;
    int chunks_from_replicas = 0;
    int par2_created = 0;
    int par2_skipped = 0;
    std::uint64_t replicas_checked = 0;
};

// Throws ToolError or CancelledError on the first problem nothing can mend; once the pass has
// marked the archive "repairing", a failure leaves it "failed" with the reason. A lost or damaged
// listed specs/ document is put back from `installedSpecs` when the copy there has the listed
// bytes (archive::preflightSurvivalDocuments).
RepairPassResult runRepairPass(const std::filesystem::path& archiveDir,
                               const std::vector<std::filesystem::path>& replicaDirs, bool skipVerify,
                               const std::filesystem::path& installedSpecs = {});

// The porcelain progress of the chunk checks after chunk `index` (from 0) of `total`.
void reportChunkCheckProgress(std::uint64_t index, std::uint64_t total);

// One sentence on what a pass mended, for the health history.
std::string describeRepairOutcome(const RepairPassResult& result);

}  // namespace ovl::integrity
