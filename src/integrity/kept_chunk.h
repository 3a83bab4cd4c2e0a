// The copy of a chunk kept beside it while an external recovery engine rewrites it, so that a
// run that fails, or a repair killed at any instant, leaves the next pass a chunk no worse.
// The copy is a repair temporary (".ovl-repair-<pid>-<n>.tmp") of the chunk's bytes up to the
// size the manifest records for it; once it is whole and flushed, a record beside it
// (".ovl-repair-<pid>-<n>.kept.tmp", written atomically) names the chunk, the copy's size and
// SHA-256 and the engine backups (<chunk>.<digits>) there before the run. A copy without its
// record was taken before the chunk was handed over, so it is a leftover like any other; one with
// its record may be the only good copy of the chunk. Whoever writes a record writes its copy too,
// so their agreement proves nothing: only a record and copy the program could have made count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integrity/replica_repair.h"

namespace ovl::integrity {

// <chunk>.<digits>: the name par2 gives the damaged file it keeps before writing the chunk anew.
bool isEngineBackupName(const std::string& name, const std::string& chunk);

// The name of the record that attributes the repair temporary `copyName` to a chunk.
std::string keptRecordName(const std::string& copyName);

class KeptChunk {
public:
    // Copies the chunk, when a regular file stands at `chunkPath`, to a repair temporary beside
    // it and records it durably. Nothing past `recordedSize` (the size the manifest records for
    // the chunk) is read: a larger chunk is kept cut at that size, all a repair can make of it. A
    // cancel ends the copy between blocks. `namesBefore` are the names in the chunk's folder
    // before the engine runs: of them, the chunk's engine backups stay when the run is settled.
    KeptChunk(const std::filesystem::path& chunkPath, std::uint64_t recordedSize, std::vector<std::string> namesBefore);
    // A run not settled (its putting back failed, or the check of its chunk) leaves the copy and
    // its record for the next pass.
    ~KeptChunk();
    KeptChunk(const KeptChunk&) = delete;
    KeptChunk& operator=(const KeptChunk&) = delete;

    // The run failed: the copy goes back under the chunk's name (or, when there was no chunk,
    // what the engine left there is removed), then the engine's backups of this run and the
    // record. Throws ToolError; the copy then stays, with its record.
    void putBack();
    // The run mended the chunk: the engine's backups of this run, the copy and the record go.
    void settle();

private:
    void removeRecord();

    std::filesystem::path chunkPath_;
    std::vector<std::string> namesBefore_;
    std::optional<RepairTemporary> copy_;
    std::filesystem::path record_;
};

// Settles, in `folder`, what a repair killed while an engine ran left there, before the pass
// takes any repair temporary for a leftover. `chunks` maps the chunks of this folder (names in
// it) to the sizes the manifest records for them. A record and its copy count only when the
// program could have made them: regular files with one link, opened without following a link,
// each owned by this program's account or by the chunk's owner (who may write the chunk
// anyway; where no regular file stands at the chunk's name, the folder's owner, who may put one
// there); the record names one of `chunks` and a copy of the form of a repair temporary, whose
// size is at most the chunk's recorded one. For such a record: a copy that counts and is still
// whole (the recorded size and SHA-256) goes back under the chunk's name unless `checksOut` says
// the chunk there checks out, in which case the copy is removed; the engine backups of that run
// are removed once the chunk is back or checks out, and kept (with a warning) when neither can be
// said; then the record is removed. Any other record is removed as a leftover, unread or read
// only up to its budget; its copy stays for the pass to remove as one, never read. Nothing is
// read past the size it may have, and a cancel ends every read between blocks. Throws ToolError
// when a file cannot be put back or removed.
void settleKeptChunks(const std::filesystem::path& folder, const std::map<std::string, std::uint64_t>& chunks,
                      const std::function<bool(const std::string& chunk)>& checksOut);

}  // namespace ovl::integrity
