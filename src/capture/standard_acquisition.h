// The ordinary sweep of a capture: the source read sequentially in 16 MiB blocks, each block
// hashed once and compressed once, frames cut at the frame span and parts at the chunk size.
// Reading and hashing run ahead on a thread of their own (source_read_ahead.h).
#pragma once

#include <vector>

#include "capture/encode/framed_chunk_writer.h"
#include "capture/run/capture_run.h"
#include "capture/source_read_ahead.h"
#include "sources/block_source.h"

namespace ovl::capture {

// Reads from the source's position to its end. A pause requested meanwhile closes the open part
// early and waits at that checkpoint. Throws SourceUnresponsiveError when the journal's limit of
// wholly unreadable blocks in a row is reached (nothing of that block is hashed or written).
// `sweptRegions` follows the source's unreadable regions up to the last block compressed, for
// the writer's commit callback; the source itself belongs to the reading thread meanwhile.
void runStandardAcquisition(CaptureRun& run, sources::BlockSource& source, FramedChunkWriter& writer,
                            std::vector<sources::BadRegion>& sweptRegions);

}  // namespace ovl::capture
