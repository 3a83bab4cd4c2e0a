// Where an archive's PAR2 sets live and how one chunk's set is verified or repaired: with the
// program's own engine, or with the external engine named by --recovery-engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ovl::integrity {

// The chunk a set file protects in the archive's use: its file name without ".par2".
std::string protectedChunkName(const std::filesystem::path& setFile);

// The archive's "recovery" folder when it is a directory (sets of archives made before 1.2),
// else the archive directory itself.
std::filesystem::path recoveryDirectory(const std::filesystem::path& archiveDir);

// The folder that holds a chunk, and so the data directory of its set wherever the set lives:
// the archive directory for a chunk at the archive's top. Whether the chunk exists plays no
// part, so a rebuilt chunk is never written outside the archive.
std::filesystem::path par2DataDirectory(const std::filesystem::path& archiveDir, const std::string& chunkName);

// The folder of the set directory that holds a chunk's set: the set directory itself for a chunk
// at the archive's top, its "sub" folder for the chunk "sub/part", whose set files are named
// "part.*.par2" there. The functions below that take a set directory and a chunk name look there.
std::filesystem::path par2SetFolder(const std::filesystem::path& setDir, const std::string& chunkName);

// True when a non-empty regular file <chunk>.vol*.par2 exists in the chunk's set folder.
bool hasRecoveryVolume(const std::filesystem::path& setDir, const std::string& chunkName);

// Deletes every regular file <chunk>.*.par2 of the chunk's set folder but those named in `keep` (the
// set just made, so that the old one stays until the new one is whole); "failed to remove stale
// PAR2 file " + path + ": " + the system's message on a failed delete.
void removeStalePar2Files(const std::filesystem::path& setDir, const std::string& chunkName,
                          const std::vector<std::filesystem::path>& keep);

// True when every member of the chunk's set is listed in MANIFEST.sha256 with its hash and every
// member the list names is there; else false with the reason.
bool par2SetMatchesChecksumList(const std::filesystem::path& archiveDir, const std::filesystem::path& setDir,
                                const std::string& chunkName, std::string& reason);

// True when every file of the set is intact. With the built-in engine a damaged, unreadable or
// broken set logs a warning and gives false; with an external engine
// (external_recovery_engine.h) its exit code decides, a set or folder it may not be handed gives
// false, and a failure to run it propagates. CancelledError always propagates.
// `dataDir` holds the protected file.
bool runPar2Verify(const std::filesystem::path& setFile, const std::filesystem::path& dataDir);
// True when the repair succeeded; the same shape as runPar2Verify. `repaired`, when given, tells
// whether the chunk now checks out: an external engine's run counts as failed without it, and
// its chunk is then put back as it was from the copy kept of it, which holds nothing past
// `chunkSize`, the size the manifest records (external_recovery_engine.h).
bool runPar2Repair(const std::filesystem::path& setFile, const std::filesystem::path& dataDir, std::uint64_t chunkSize,
                   const std::function<bool()>& repaired = {});

}  // namespace ovl::integrity
