// Brings an archive directory back to exactly what its capture journal says is committed before
// a resume continues: committed chunks are checked, the chunk in flight is rolled back and
// disposable leftovers are deleted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capture/journal/capture_journal.h"

namespace ovl::capture {

// Checks that every committed chunk stands in the folder as a regular file of its recorded size,
// changing nothing; throws ToolError naming the first that does not.
void checkCommittedChunks(const std::filesystem::path& archiveDir, const CaptureJournal& journal);

// Checks every committed chunk (nothing is deleted when one is missing or of the wrong size),
// rolls back an active transaction, optionally sweeps stale chunk parts and journal
// temporaries, and saves the journal when the transaction was cleared. Returns the names
// removed, in removal order.
std::vector<std::string> reconcileCaptureJournal(const std::filesystem::path& archiveDir, CaptureJournal& journal,
                                                 bool sweepStaleFiles);

// Deletes archiveDir / name; a name that does not exist is not an error and is not listed.
void removeCaptureArtifact(const std::filesystem::path& archiveDir, std::string_view name,
                           std::vector<std::string>& removed);

// True for base + ".part" + at least four digits, optionally followed by ".partial".
bool isChunkPartName(std::string_view name, std::string_view base);

}  // namespace ovl::capture
