/*
 * Checks parts committed earlier and hands their decompressed bytes to a sink, in list order. Each
 * part is read twice: first to compare its SHA-256 with its record, then to decode it through a
 * zstd stream shared by all parts. Bytes reach the sink before the part's frame end and decoded
 * size are checked, so a caller must discard what the sink built when the replay throws. A
 * mismatch in one part ends the whole replay with CommittedChunkError; cancellation is looked for
 * before each part and each decoding read.
 */
#include "capture/committed_chunk_replay.h"

#include <zstd.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "core/control.h"
#include "core/paths.h"
#include "core/written_files.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::capture {

namespace {

struct DStreamDeleter {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

std::string zstdError(std::size_t code) { return ZSTD_getErrorName(code); }

}  // namespace

// Returns the raw bytes decoded, 0 for an empty list. rehashCommittedParts compares that with the
// journal's committed offset, a check across parts that this function leaves to its caller.
std::uint64_t replayCommittedChunks(const std::filesystem::path& archiveDir,
                                    const std::vector<archive::ChunkRecord>& chunks, const ReplaySink& sink,
                                    const ReplayProgress& progress) {
    std::uint64_t total = 0;
    for (const archive::ChunkRecord& chunk : chunks) total += chunk.raw_covered;

    std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
    if (!stream) throw ToolError("ZSTD_createDStream failed");
    std::vector<char> input(ZSTD_DStreamInSize());
    std::vector<char> output(ZSTD_DStreamOutSize());

    std::uint64_t replayed = 0;
    for (const archive::ChunkRecord& chunk : chunks) {
        core::throwIfCancelled("committed chunk replay");
        const std::filesystem::path path = archiveDir / core::pathFromUtf8(chunk.filename);

        // A refusal is the chunk's fault like any other: it changes nothing a later resume trusts.
        platform::FileStatus status;
        int statusError = 0;
        try {
            statusError = platform::fileStatusRefusingLinks(path, status);
        } catch (const platform::RefusedFileError& refusal) {
            throw CommittedChunkError(refusal.what());
        }
        // The size is compared before the hash, so a truncated part is refused without being read.
        if (statusError != 0 || status.kind != platform::FileStatus::Kind::regular ||
            status.size != chunk.compressed_size) {
            throw CommittedChunkError("committed chunk size mismatch: " + chunk.filename);
        }
        if (archive::sha256FileWithin(path, chunk.compressed_size) != chunk.sha256) {
            throw CommittedChunkError("committed chunk SHA-256 mismatch: " + chunk.filename);
        }

        // Resets the shared stream, so no decoder state passes from one part to the next.
        const std::size_t init = ZSTD_initDStream(stream.get());
        if (ZSTD_isError(init)) throw CommittedChunkError("ZSTD_initDStream: " + zstdError(init));

        platform::FileHandle in;
        int openError = 0;
        try {
            openError = platform::openForReading(path, in);
        } catch (const platform::RefusedFileError& refusal) {
            throw CommittedChunkError(refusal.what());
        }
        if (openError != 0) throw CommittedChunkError("cannot open committed chunk: " + core::pathToUtf8(path));
        std::uint64_t offset = 0;

        std::uint64_t decoded = 0;
        bool sawInput = false;
        std::size_t last = 1;  // a chunk without input is incomplete
        for (;;) {
            core::throwIfCancelled("committed chunk replay");
            std::size_t got = 0;
            if (platform::readAt(in.get(), offset, input.data(), input.size(), got) != 0) {
                throw CommittedChunkError("cannot read committed chunk: " + core::pathToUtf8(path));
            }
            if (got == 0) break;
            offset += got;
            sawInput = true;
            ZSTD_inBuffer inBuffer{input.data(), got, 0};
            // One read can expand to many output buffers, so the decoder is called until the input
            // is used up. A result of 0 marks a completed frame; when another frame follows in the
            // same part, last becomes nonzero again until that one ends.
            while (inBuffer.pos < inBuffer.size) {
                ZSTD_outBuffer outBuffer{output.data(), output.size(), 0};
                last = ZSTD_decompressStream(stream.get(), &outBuffer, &inBuffer);
                if (ZSTD_isError(last)) throw CommittedChunkError("ZSTD_decompressStream: " + zstdError(last));
                if (outBuffer.pos != 0) {
                    sink(output.data(), outBuffer.pos);
                    decoded += outBuffer.pos;
                    replayed += outBuffer.pos;
                    if (progress) progress(replayed, total);
                }
            }
            // A full output buffer may hold back decoded bytes of the consumed input.
            for (;;) {
                ZSTD_outBuffer outBuffer{output.data(), output.size(), 0};
                ZSTD_inBuffer empty{nullptr, 0, 0};
                // At a finished frame nothing is held back. Another call would begin to expect a
                // new frame and return a nonzero hint, so a complete part would then fail the
                // check after the loop.
                if (last == 0) break;
                last = ZSTD_decompressStream(stream.get(), &outBuffer, &empty);
                if (ZSTD_isError(last)) throw CommittedChunkError("ZSTD_decompressStream: " + zstdError(last));
                if (outBuffer.pos == 0) break;
                sink(output.data(), outBuffer.pos);
                decoded += outBuffer.pos;
                replayed += outBuffer.pos;
                if (progress) progress(replayed, total);
            }
            // A short read is taken as the end of the file. A part that fills the buffer exactly
            // needs one more read, which returns 0 bytes and leaves by the break above.
            if (got < input.size()) break;
        }
        if (!sawInput || last != 0) {
            throw CommittedChunkError("committed chunk contains an incomplete zstd frame: " + chunk.filename);
        }
        if (decoded != chunk.raw_covered) {
            throw CommittedChunkError("committed chunk decoded-size mismatch: " + chunk.filename);
        }
        // The part holds what the journal committed: the archive's own, as if this run had
        // written it, while it stays the file that was checked.
        platform::FileStatus read;
        // Device, node and change time must equal those taken before hashing. If they differ, the
        // part is just not noted and the replay goes on.
        if (platform::openFileStatus(in.get(), read) == 0 && read.device == status.device && read.node == status.node &&
            read.changed == status.changed) {
            core::noteWrittenFile(path, in.get());
        }
    }
    return replayed;
}

}  // namespace ovl::capture
