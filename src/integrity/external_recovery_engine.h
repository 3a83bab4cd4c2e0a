// Running the external PAR2 engine named by --recovery-engine on one chunk's set. The engine is
// another program, which no folder boundary holds: it is handed only a set that names exactly its
// chunk, the folders it works in are handed over open, and it runs with the rights of the one
// account that may write there, so that nothing planted or swapped in can lead it elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ovl::integrity {

// Why the set may not be handed to an external engine, or empty when it may: every intact file
// description packet of every file a PAR2 program handed the set loads must name exactly
// `chunkName`, with no folder part; a set that cannot be read, or has no main packet or no
// description, is refused too, and so is a set beside which such a program would load anything but
// a regular file (a link it follows to bytes not read here), and one the program's own reader
// cannot use ("the built-in reader cannot use the set: " + why). A cancel passes through.
std::string setNameRefusal(const std::filesystem::path& setFile, const std::string& chunkName);

// Runs the engine with the verb, "-B" + the data folder and the set, each reached through a
// descriptor the engine inherits ("/proc/self/fd/N"), in the set's folder, and tells whether it
// exited with 0. Its standard output and standard error become log lines ("recovery engine: " and
// the line), within a bound (engine_output_log.h). A set or a folder it may not be handed is not run: the warning
// "refusing to run the external recovery engine on " + the set + ": " + the reason is logged and the answer is false;
// so is a chunk that is there as anything but a regular file with one link.
// A repair keeps a copy of the chunk first (kept_chunk.h), of its bytes up to `chunkSize` (the
// size the manifest records for it; a verify copies nothing): a run that fails (an exit code other
// than 0, a cancel, or `repaired`, when given, finding the chunk not mended) leaves the chunk byte
// for byte as it was (cut at `chunkSize` when it was longer), or missing when it was; a repair killed meanwhile leaves
// the copy to the next pass. The backups of the chunk the engine made in this run (<chunk>.<number>) are removed.
// Anything but a regular file seen at the chunk's name while the engine runs (a pipe the owner
// swapped in would hold it) ends the run, which then fails, with a warning; the engine is also
// killed with the program. After a repair the chunk keeps the owner and mode it had, or gets
// those of the archive when it was missing; when root runs it, a chunk the engine left with a
// second name is left as it is. A set or folder behind a planted link, a failure to start the
// engine and a cancel throw.
bool runExternalRecoveryEngine(const std::string& verb, const std::filesystem::path& setFile,
                               const std::filesystem::path& dataDir, std::uint64_t chunkSize,
                               const std::function<bool()>& repaired = {});

}  // namespace ovl::integrity
