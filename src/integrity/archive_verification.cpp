/*
 * Checks an archive folder against its own manifest, from file checksums to the hash of the
 * decoded image. runVerify drives the pass in a fixed order: each step either adds to one shared
 * VerifyResult or throws, so the first failure in that order ends the pass. Decoding goes through
 * decodeChunks, which runs on a thread of its own inside ImageHashAhead, or on the calling thread
 * for verifyRawImageHash and chunkDecodes. The functions that judge a single chunk give a bool and
 * a reason instead of a VerifyResult.
 */
#include "integrity/archive_verification.h"

#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/archive_owners.h"
#include "archive/archive_path_rules.h"
#include "archive/checksum_verification.h"
#include "archive/chunk_file.h"
#include "archive/file_hash.h"
#include "archive/frame_index.h"
#include "archive/manifest_check.h"
#include "archive/seek_table.h"
#include "archive/signature_check.h"
#include "base/tool_error.h"
#include "core/background_sha256.h"
#include "core/control.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "integrity/par2_driver.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::integrity {
namespace {

// The largest value a 32-bit seek table field can hold; verifySeekTables tests against it before
// it narrows the frame lengths.
constexpr std::uint64_t kSeekTableFieldMax = 0xFFFFFFFFu;
// Decoded image bytes go to the hashing thread in blocks of this size.
constexpr std::size_t kDecodedBlockBytes = std::size_t{4} << 20;

std::string claimPrefix() { return "manifest claims PAR2 was generated"; }

// A name ending in ".par2" whose stem carries no ".vol..." extension: the base file of a set.
bool isBasePar2Name(const std::filesystem::path& name) {
    // "a.zst.par2" has the stem "a.zst" with the extension ".zst", so it is a base file;
    // "a.zst.vol0+1.par2" has the stem extension ".vol0+1" and is not. A stem without an extension
    // compares as an empty string and counts as a base file.
    if (name.extension() != ".par2") return false;
    const std::string stemExtension = core::pathToUtf8(name.stem().extension());
    return stemExtension.compare(0, 4, ".vol") != 0;
}

// Chunk names come from an untrusted file: every chunk must name a plain file inside the
// archive before any step reads it, or a forged manifest would make the pass read elsewhere.
void checkChunkNames(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest) {
    // The call is made only for its refusal of a bad name. Later steps join the names to the
    // folder themselves, so this has to run before them.
    for (const archive::ChunkRecord& chunk : manifest.chunks) archive::resolveArchiveMember(archiveDir, chunk.filename);
}

// A chunk file that is gone is named as missing, with the way to get it back, rather than as a
// file the checksum pass could not open.
void requireChunkFiles(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest) {
    for (const archive::ChunkRecord& chunk : manifest.chunks) {
        const std::filesystem::path path = archiveDir / core::pathFromUtf8(chunk.filename);
        platform::FileStatus status;
        // A link at the chunk's name is named as the chunk itself, not as a link on its way.
        archive::memberStatusRefusingItsLink(path, status);
        // This lookup fills the status again, so the decision below rests on what it finds and not
        // on the call before it.
        const int error = platform::fileStatusFollowingLinks(path, status);
        // Only a file that is gone is handled here. A chunk that gives an error code is passed
        // over and left to the checksum pass.
        if (error != 0 || status.kind != platform::FileStatus::Kind::missing) continue;
        const std::string repair = "ostrandvale-cli repair " + core::pathToUtf8(archiveDir);
        // An absent claim reads as no PAR2 sets, and the advice then names a replica as the only
        // source.
        if (manifest.par2.generated.value_or(false)) {
            throw ToolError("missing chunk file: " + core::pathToUtf8(path) + "; run \"" + repair +
                            "\" to rebuild it from its PAR2 set, or add --replica <copy of this archive> to take "
                            "it from a replica");
        }
        throw ToolError("missing chunk file: " + core::pathToUtf8(path) + "; the archive has no PAR2 sets, so run \"" +
                        repair + " --replica <copy of this archive>\" to take it from a replica");
    }
}

void verifySourceHealthLink(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest) {
    const archive::ManifestSourceHealth& link = manifest.source_health;
    // The evidence is optional: an archive whose manifest names no file passes without a check.
    if (link.file.empty()) return;
    // Only this one name is accepted, so the manifest cannot direct the read to another file. A
    // digest of the wrong length is reported as a bad link rather than as a mismatch of the
    // evidence.
    if (link.file != "drive-health.toml" || link.sha256.size() != 64) {
        throw ToolError("manifest contains an invalid source-health link");
    }
    if (archive::sha256File(archiveDir / "drive-health.toml") != link.sha256) {
        throw ToolError("source health evidence SHA-256 mismatch");
    }
}

void verifySignature(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                     const std::vector<std::string>& trusted, VerifyResult& result) {
    const archive::SignatureCheck check = archive::checkManifestSignature(archiveDir, trusted);
    result.signature = std::string(archive::signatureStatusName(check.status));
    archive::checkSignatureDeclaration(manifest.signature.scheme, manifest.signature.file,
                                       manifest.signature.signer_fingerprint, check);
    // Of the statuses, only the invalid one stops the pass here. Any other is left in
    // result.signature and in the log, so a caller that needs a particular status has to look at
    // the result.
    if (check.status == archive::kSignatureInvalid) throw ToolError("manifest signature is invalid: " + check.message);
    core::logInfo("Manifest signature: " + result.signature);
}

// The base sets of the set directory and of each of its folders that holds a chunk's set (a chunk
// in a folder of the archive has its set there). Each folder is listed once, however it is spelled.
std::vector<std::filesystem::path> collectBaseSets(const std::filesystem::path& setDir,
                                                   const archive::ArchiveManifest& manifest) {
    // The paths are tidied before they enter the set, so two spellings of a folder become one
    // entry and its sets are not counted twice. The comparison with the top folder below relies on
    // this as well.
    const std::filesystem::path top = core::tidyPath(setDir);
    std::set<std::filesystem::path> folders{top};
    for (const archive::ChunkRecord& chunk : manifest.chunks) {
        folders.insert(core::tidyPath(par2SetFolder(setDir, chunk.filename)));
    }
    std::vector<std::filesystem::path> sets;
    for (const std::filesystem::path& folder : folders) {
        std::vector<std::string> names;
        const int error = platform::listFolder(folder, names);
        // A folder of a chunk that is gone holds no set; the chunk itself is reported missing.
        if (error == ENOENT && folder != top) continue;
        if (error != 0) platform::throwSystemError(error, "cannot list PAR2 sets in " + core::pathToUtf8(folder));
        for (const std::string& name : names) {
            if (isBasePar2Name(name)) sets.push_back(folder / name);
        }
    }
    return sets;
}

void checkClaimedSets(const std::filesystem::path& setDir, const archive::ArchiveManifest& manifest,
                      std::size_t baseSets) {
    const std::string chunkCount = std::to_string(manifest.chunks.size());
    // The count catches surplus sets, and the loop below catches misplaced ones. With three
    // chunks, two matching sets and one stray set give a count of three, yet the chunk without its
    // own set is still found.
    if (baseSets != manifest.chunks.size()) {
        throw ToolError(claimPrefix() + " for " + chunkCount + " chunks, but found " + std::to_string(baseSets) +
                        " PAR2 base sets");
    }
    for (const archive::ChunkRecord& chunk : manifest.chunks) {
        // The set is expected at the chunk's own relative path under the set folder, with ".par2"
        // added to the full name: "a.zst" needs "a.zst.par2".
        const std::filesystem::path set = setDir / core::pathFromUtf8(chunk.filename + ".par2");
        platform::FileStatus status;
        const int error = platform::fileStatusFollowingLinks(set, status);
        if (error != 0 || status.kind != platform::FileStatus::Kind::regular) {
            throw ToolError(claimPrefix() + ", but expected base set is missing: " + core::pathToUtf8(set));
        }
        if (status.size == 0) {
            throw ToolError(claimPrefix() + ", but expected base set is empty or unreadable: " + core::pathToUtf8(set));
        }
        // In the usual PAR2 layout the base file describes the set and the volume files hold the
        // recovery blocks, so a base file alone does not bear out the claim.
        if (!hasRecoveryVolume(setDir, chunk.filename)) {
            throw ToolError(claimPrefix() + ", but recovery volume is missing for chunk: " + chunk.filename);
        }
    }
}

void verifyPar2Sets(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                    VerifyResult& result) {
    const std::filesystem::path setDir = recoveryDirectory(archiveDir);
    const bool claimed = manifest.par2.generated.value_or(false);
    // Without this test an empty manifest would meet its claim trivially, since zero sets equal
    // zero chunks.
    if (claimed && manifest.chunks.empty()) {
        throw ToolError(claimPrefix() + ", but it contains no chunks");
    }
    platform::FileStatus status;
    if (const int error = platform::fileStatus(setDir, status); error != 0) {
        platform::throwSystemError(error, "cannot inspect " + core::pathToUtf8(setDir));
    }
    // A missing folder is a failure only against a claim; otherwise the step ends with a warning
    // and both PAR2 counts stay at zero.
    if (status.kind == platform::FileStatus::Kind::missing) {
        if (claimed) throw ToolError(claimPrefix() + ", but recovery/ is missing");
        core::logWarn("No recovery/ directory found \u2014 skipping PAR2 verification");
        return;
    }
    if (claimed && status.kind != platform::FileStatus::Kind::folder) {
        throw ToolError(claimPrefix() + ", but " + core::pathToUtf8(setDir) + " is not a directory");
    }
    const std::vector<std::filesystem::path> sets = collectBaseSets(setDir, manifest);
    // Sets that the manifest does not claim skip this check but are still verified below, and
    // damage in them fails the pass too.
    if (claimed) checkClaimedSets(setDir, manifest, sets.size());
    if (!sets.empty()) {
        core::logInfo("Verifying PAR2 recovery sets...");
        for (const std::filesystem::path& set : sets) {
            // Each set is a separate verify run, so a cancel takes effect between sets at the
            // latest.
            core::throwIfCancelled("PAR2 verification");
            // The chunk lies in the archive's folder that matches the set's folder.
            const bool intact = runPar2Verify(
                set, core::tidyPath(archiveDir / set.parent_path().lexically_relative(core::tidyPath(setDir))));
            // The set is counted before its outcome is looked at, and a damaged one does not end
            // the loop. Each failure is thus logged by name before the tally throws: with one bad
            // set of four the message says 3/4.
            ++result.par2_sets;
            if (intact) {
                ++result.par2_healthy;
            } else {
                core::logWarn("PAR2 verify failed for " + core::pathToUtf8(set));
            }
            if (core::porcelainMode()) {
                core::emitProgress("verify-par2",
                                   static_cast<double>(result.par2_sets) * 100.0 / static_cast<double>(sets.size()),
                                   result.par2_sets, sets.size());
            }
        }
        const std::string tally = std::to_string(result.par2_healthy) + "/" + std::to_string(result.par2_sets);
        core::logInfo("PAR2 verify: " + tally + " sets healthy");
        if (result.par2_healthy != result.par2_sets)
            throw ToolError("PAR2 verification failed: " + tally + " sets healthy");
    }
    if (claimed && result.par2_sets != manifest.chunks.size()) {
        throw ToolError(claimPrefix() + " for " + std::to_string(manifest.chunks.size()) + " chunks, but verified " +
                        std::to_string(result.par2_sets) + " PAR2 base sets");
    }
}

void verifyFrameIndexFile(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                          VerifyResult& result) {
    const archive::FrameIndexCheck check = archive::verifyFrameIndex(archiveDir, manifest);
    // The findings are copied before the judgement, so an absent index is recorded as not present
    // and passes, while one that is present but differs throws.
    result.frame_index_present = check.present;
    result.frame_index_matches = check.matches;
    result.frame_count = check.frameCount;
    if (!check.present) return;
    if (!check.matches) throw ToolError("frame index does not match the archive: " + check.message);
    core::logInfo("Frame index OK: " + std::to_string(check.frameCount) + " frames, largest " +
                  core::formatByteSize(check.largestFrame) + " raw");
}

void verifySeekTables(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                      VerifyResult& result) {
    std::vector<archive::FrameIndexEntry> frames;
    // The frames of each chunk file, in list order: grouped once, so that a large image is not
    // walked again for every chunk.
    std::unordered_map<std::string, std::vector<const archive::FrameIndexEntry*>> framesOf;
    // Stands in for a chunk to which the index gives no frames. The expected table is then empty,
    // and only an empty seek table matches it.
    const std::vector<const archive::FrameIndexEntry*> noFrames;
    bool framesBuilt = false;
    for (const archive::ChunkRecord& chunk : manifest.chunks) {
        const archive::SeekTable table = archive::readSeekTable(archiveDir / core::pathFromUtf8(chunk.filename));
        // A chunk without a seek table is neither an error nor counted.
        if (!table.present) continue;
        // The frame index covers the whole archive, so it is built once, and only when a first
        // seek table turns up. The groups hold pointers into the vector, which therefore must not
        // be changed after this block.
        if (!framesBuilt) {
            frames = archive::buildFrameIndex(archiveDir, manifest);
            for (const archive::FrameIndexEntry& frame : frames) framesOf[frame.chunk_file].push_back(&frame);
            framesBuilt = true;
        }
        const auto group = framesOf.find(chunk.filename);
        const std::vector<const archive::FrameIndexEntry*>& chunkFrames =
            group != framesOf.end() ? group->second : noFrames;
        std::vector<archive::SeekTableEntry> expected;
        expected.reserve(chunkFrames.size());
        for (const archive::FrameIndexEntry* framePointer : chunkFrames) {
            const archive::FrameIndexEntry& frame = *framePointer;
            // The test has to come before the casts: a length of 4294967296 would become 0 in 32
            // bits and could match a wrong table entry.
            if (frame.compressed_length > kSeekTableFieldMax || frame.raw_length > kSeekTableFieldMax) {
                throw ToolError("seek table present on a chunk whose frames cannot be described by it: " +
                                chunk.filename);
            }
            expected.push_back(
                {static_cast<std::uint32_t>(frame.compressed_length), static_cast<std::uint32_t>(frame.raw_length)});
        }
        // The comparison covers the number of frames, their order and both lengths of each.
        if (expected != table.entries) throw ToolError("seek table does not match the frames of " + chunk.filename);
        ++result.seek_tables_checked;
    }
    if (result.seek_tables_checked != 0) {
        core::logInfo("Seek tables OK: " + std::to_string(result.seek_tables_checked) + " chunk(s)");
    }
}

void checkFullHash(const archive::ArchiveManifest& manifest, const std::string& digest, std::uint64_t decoded,
                   VerifyResult& result) {
    // The length is compared first, so an image that came out too short or too long is reported by
    // its sizes rather than by two unlike digests.
    if (decoded != manifest.integrity.raw_image_size) {
        throw ToolError("raw image size mismatch: manifest says " + std::to_string(manifest.integrity.raw_image_size) +
                        " got " + std::to_string(decoded));
    }
    if (digest != manifest.integrity.raw_image_sha256) {
        throw ToolError("raw image SHA-256 mismatch: manifest says " + manifest.integrity.raw_image_sha256 + " got " +
                        digest);
    }
    result.raw_image_verified = true;
    core::logInfo("Full hash check OK");
}

// Owns the zstd stream, so it is freed on each way out of a decode, exceptions included. Copying
// is disabled because two owners would free it twice. The creation may give null, which the user
// has to test for and which the free call accepts.
struct DecoderStream {
    ZSTD_DStream* stream = ZSTD_createDStream();
    DecoderStream() = default;
    DecoderStream(const DecoderStream&) = delete;
    DecoderStream& operator=(const DecoderStream&) = delete;
    ~DecoderStream() { ZSTD_freeDStream(stream); }
};

// What decoding a run of chunks gave: the SHA-256 of the bytes, their count, and whether the
// last frame ended (the decoder's last answer was 0).
struct DecodedChunks {
    std::string sha256;
    std::uint64_t bytes = 0;
    // Starts as true, so a run that fed the decoder no bytes counts as ended; the byte count is
    // what tells such a run from a good one.
    bool frameEnded = true;
};

// Called before each read of the chunks and after each 4 MiB decoded, with the bytes decoded
// so far; it may throw to stop the run.
using DecodeCheckpoint = std::function<void(std::uint64_t decodedSoFar)>;

// Decodes the chunks in order as one frame sequence; zstd checks each frame's content checksum
// as it ends.
DecodedChunks decodeChunks(const std::filesystem::path& archiveDir, const std::vector<archive::ChunkRecord>& chunks,
                           const DecodeCheckpoint& checkpoint) {
    DecoderStream decoder;
    if (decoder.stream == nullptr) throw ToolError("ZSTD_createDStream failed");
    const std::size_t init = ZSTD_initDStream(decoder.stream);
    if (ZSTD_isError(init)) throw ToolError(std::string("ZSTD_initDStream: ") + ZSTD_getErrorName(init));
    // The image is hashed on a second thread while the next bytes are decoded.
    core::BackgroundSha256 hash(kDecodedBlockBytes, 4);
    const std::size_t inSize = ZSTD_DStreamInSize();
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[inSize]);
    // The decoder writes straight into a buffer that belongs to the hasher, which saves a copy. A
    // buffer that has been submitted is no longer ours to write, so the pointer is fetched anew
    // after each submit.
    unsigned char* output = hash.buffer();
    std::size_t outputUsed = 0;
    DecodedChunks decoded;

    for (const archive::ChunkRecord& chunk : chunks) {
        const std::filesystem::path path = archiveDir / core::pathFromUtf8(chunk.filename);
        platform::FileHandle file;
        if (const int error = platform::openForReading(path, file); error != 0) {
            throw ToolError("cannot open chunk: " + core::pathToUtf8(path));
        }
        std::uint64_t offset = 0;
        for (;;) {
            checkpoint(decoded.bytes);
            std::size_t got = 0;
            const int error = platform::readAt(file.get(), offset, input.get(), inSize, got);
            if (error != 0) {
                throw ToolError("error reading chunk " + core::pathToUtf8(path) + " (" +
                                platform::formatSystemError(error) + ")");
            }
            // The end of one file does not reset the decoder, so a frame may run on into the next
            // chunk.
            if (got == 0) break;
            offset += got;
            ZSTD_inBuffer in{input.get(), got, 0};
            // One call may use only part of the input, because it stops when the output block is
            // full. The loop calls again until the whole read is consumed.
            while (in.pos < in.size) {
                // Output is added after what the block already holds: with 3 MiB used of 4, the
                // decoder is offered the last 1 MiB. Small frames thus share a block.
                ZSTD_outBuffer out{output + outputUsed, hash.bufferBytes() - outputUsed, 0};
                const std::size_t code = ZSTD_decompressStream(decoder.stream, &out, &in);
                if (ZSTD_isError(code))
                    throw ToolError(std::string("ZSTD_decompressStream: ") + ZSTD_getErrorName(code));
                // Zero means that a frame is complete and fully flushed; other values ask for more
                // input. Each call overwrites the flag, so after the loop it describes the end of
                // the last chunk.
                decoded.frameEnded = code == 0;
                outputUsed += out.pos;
                decoded.bytes += out.pos;
                if (outputUsed == hash.bufferBytes()) {
                    hash.submit(outputUsed);
                    output = hash.buffer();
                    outputUsed = 0;
                    // A small read can decode to gigabytes: stop within a block, not a read.
                    checkpoint(decoded.bytes);
                }
            }
        }
    }
    // Hands over the last, partly filled block, without which the digest would miss the tail of
    // the image. The count may be zero when the output ended on a block boundary.
    hash.submit(outputUsed);
    decoded.sha256 = hash.finishHex();
    return decoded;
}

// The checkpoint of a decode on the calling thread: cancel, and progress against `rawSize`
// in porcelain mode.
DecodeCheckpoint callerCheckpoint(std::uint64_t rawSize) {
    // The lambda is mutable because the throttle keeps its state between calls. The cancel check
    // runs whatever the size; a size of 0 only turns progress off, which also avoids a division by
    // zero.
    return [rawSize, throttle = core::ProgressThrottle{}](std::uint64_t bytes) mutable {
        core::throwIfCancelled("raw image hash check");
        if (core::porcelainMode() && rawSize != 0) {
            const double percent = static_cast<double>(bytes) * 100.0 / static_cast<double>(rawSize);
            if (throttle.shouldEmit(percent)) core::emitProgress("verify-image", percent, bytes, rawSize);
        }
    };
}

// The raw image decoded and hashed on a thread of its own, started ahead of the step that needs
// it. The thread neither logs nor emits: wait() does, on the calling thread, which also checks
// cancel there. Dropped before wait() returns (another check failed, a cancel), it stops the
// thread at its next checkpoint and joins it.
class ImageHashAhead {
public:
    // The thread gets its own copies of the folder and the chunk list, so it does not depend on
    // how long the caller's objects live. It does use this object's members, which is why the
    // destructor has to join it.
    ImageHashAhead(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest)
        : rawSize_(manifest.integrity.raw_image_size),
          thread_([this, archiveDir, chunks = manifest.chunks] { run(archiveDir, chunks); }) {}
    ImageHashAhead(const ImageHashAhead&) = delete;
    ImageHashAhead& operator=(const ImageHashAhead&) = delete;
    ~ImageHashAhead() {
        // The flag is set before the join; otherwise the join would wait for the rest of the image
        // to be decoded. If the thread has already finished, the flag has no effect.
        abandoned_ = true;
        thread_.join();
    }

    // The image's SHA-256 and decoded length, or the failure the decode met.
    std::string wait(std::uint64_t& decodedBytes) {
        core::ProgressThrottle throttle;
        for (bool done = false; !done;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The wait ends when the thread reports its end or when the interval runs out.
                // Only the first makes done true; after a timeout the loop goes round again once
                // cancel and progress are dealt with. The lock is released before those, so the
                // thread is not held up by them.
                done = changed_.wait_for(lock, core::kCancelMarkerInterval, [this] { return finished_; });
            }
            core::throwIfCancelled("raw image hash check");
            if (core::porcelainMode() && rawSize_ != 0) {
                const std::uint64_t bytes = decodedSoFar_;
                const double percent = static_cast<double>(bytes) * 100.0 / static_cast<double>(rawSize_);
                if (throttle.shouldEmit(percent)) core::emitProgress("verify-image", percent, bytes, rawSize_);
            }
        }
        // The failure and the result are read without the lock. That holds because finished_ was
        // seen under the mutex, and the thread writes neither of them after setting it. The
        // exception is thrown on with its own type.
        if (failure_) std::rethrow_exception(failure_);
        decodedBytes = decoded_.bytes;
        return decoded_.sha256;
    }

private:
    // Thrown from the checkpoint to unwind decodeChunks. It is a type of its own so that run can
    // tell a deliberate stop from a failure and record nothing for it.
    struct Abandoned {};

    void run(const std::filesystem::path& archiveDir, const std::vector<archive::ChunkRecord>& chunks) {
        try {
            decoded_ = decodeChunks(archiveDir, chunks, [this](std::uint64_t bytes) {
                decodedSoFar_ = bytes;
                // The count is stored before the stop is tested. Since decodeChunks calls this
                // before each read and after each full block, an abandoned decode ends within
                // about one block.
                if (abandoned_) throw Abandoned{};
            });
            decodedSoFar_ = decoded_.bytes;
        } catch (const Abandoned&) {
        } catch (...) {
            // An exception that left the thread function would terminate the program, so it is
            // kept here for wait to throw on the calling thread.
            failure_ = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set on each path, a failed decode included, or wait would loop until a cancel. The lock
        // makes the results written above visible to the waiting thread.
        finished_ = true;
        changed_.notify_all();
    }

    const std::uint64_t rawSize_;
    // Written by the owner and read by the decoding thread without the mutex, hence atomic. The
    // byte count below goes the other way for the same reason.
    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> decodedSoFar_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;  // guarded by mutex_; decoded_ and failure_ are written before it
    DecodedChunks decoded_;
    std::exception_ptr failure_;
    std::thread thread_;  // last: started once every member it uses exists
};

}  // namespace

VerifyResult runVerify(const std::filesystem::path& archiveDir, bool fullHash,
                       const std::vector<std::string>& trusted) {
    // Also run on archives a command found rather than named: the pass holds its own boundary.
    const platform::FolderBoundary boundary(archiveDir);
    VerifyResult result;
    archive::requireOwnArchiveFiles(archiveDir);
    const archive::ArchiveManifest manifest = archive::readCheckedManifest(archiveDir);
    // Has to precede the start of the decode, which opens the named files at once on its own
    // thread.
    checkChunkNames(archiveDir, manifest);
    // The image is decoded and hashed while the checks before it run; its outcome is taken in
    // its place in the order, so a pass reports what it would report running them one by one.
    std::optional<ImageHashAhead> imageHash;
    // If a later check throws, destroying the optional stops and joins the thread. The decode's
    // own failure stays unseen until wait: for a missing chunk the user gets the repair advice of
    // requireChunkFiles, not the decoder's "cannot open chunk".
    if (fullHash) imageHash.emplace(archiveDir, manifest);

    core::logInfo("Verifying file hashes in " + core::pathToUtf8(archiveDir) + "...");
    requireChunkFiles(archiveDir, manifest);
    core::ProgressThrottle throttle;
    archive::RecordedSizes chunkSizes;
    for (const archive::ChunkRecord& chunk : manifest.chunks) {
        // The manifest's compressed sizes go to the checksum pass under the key form that pass
        // defines, so the names must go through the same key function.
        chunkSizes[archive::recordedSizeKey(chunk.filename)] = chunk.compressed_size;
    }
    result.files_checked = archive::verifyArchiveChecksums(
        archiveDir,
        [&throttle](std::uint64_t done, std::uint64_t total) {
            // A total of zero would divide by zero below, so no progress is reported for it.
            if (!core::porcelainMode() || total == 0) return;
            const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
            if (throttle.shouldEmit(percent)) core::emitProgress("verify", percent, done, total);
        },
        chunkSizes);
    core::logInfo("File hash check OK: " + std::to_string(result.files_checked) + " files");

    verifySourceHealthLink(archiveDir, manifest);
    verifySignature(archiveDir, manifest, trusted, result);
    verifyPar2Sets(archiveDir, manifest, result);
    verifyFrameIndexFile(archiveDir, manifest, result);
    verifySeekTables(archiveDir, manifest, result);
    // Without a full hash the optional is empty and raw_image_verified is not set, so a successful
    // pass does not by itself mean that the image was decoded.
    if (imageHash) {
        core::logInfo("Full hash check: decompressing image and verifying raw_image_sha256...");
        std::uint64_t decoded = 0;
        const std::string digest = imageHash->wait(decoded);
        checkFullHash(manifest, digest, decoded, result);
    }
    return result;
}

// Only computes: the digest and the length are handed back, and comparing them with the manifest
// is left to the caller. Decode failures and a cancel come out as exceptions.
std::string verifyRawImageHash(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                               std::uint64_t& decodedBytes) {
    const DecodedChunks decoded =
        decodeChunks(archiveDir, manifest.chunks, callerCheckpoint(manifest.integrity.raw_image_size));
    decodedBytes = decoded.bytes;
    return decoded.sha256;
}

bool chunkDecodes(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest, std::size_t index,
                  std::string& reason) {
    // An index past the end throws std::out_of_range; it is not turned into a reason.
    const archive::ChunkRecord& chunk = manifest.chunks.at(index);
    DecodedChunks decoded;
    try {
        // The chunk is decoded alone by a new decoder, so it has to begin at the start of a frame.
        // The size of 0 keeps the cancel check and leaves out progress.
        decoded = decodeChunks(archiveDir, {chunk}, callerCheckpoint(0));
    } catch (const ToolError& e) {
        reason = e.what();
        return false;
    }
    // A file cut inside a frame makes no zstd error, since the input simply ends. Only the
    // decoder's last answer shows it, so this is tested before the length, which would give a less
    // exact reason.
    if (!decoded.frameEnded) {
        reason = "the last frame of " + chunk.filename + " is cut short";
    } else if (decoded.bytes != chunk.raw_covered) {
        reason = chunk.filename + " decodes to " + std::to_string(decoded.bytes) + " bytes, manifest says " +
                 std::to_string(chunk.raw_covered);
    } else if (manifest.chunks.size() == 1 && decoded.sha256 != manifest.integrity.raw_image_sha256) {
        // The manifest's image digest covers the whole image, so it can be compared only when this
        // chunk is the only one. With several chunks, the frame end and the length have to do.
        reason = "raw image SHA-256 mismatch: manifest says " + manifest.integrity.raw_image_sha256 + " got " +
                 decoded.sha256;
    } else {
        reason.clear();
        return true;
    }
    return false;
}

// Checks the stored bytes of one chunk without decoding them. The tests go from cheap to costly,
// so a wrong kind or size is reported before the file is hashed.
bool verifyChunkFile(const std::filesystem::path& archiveDir, const archive::ChunkRecord& chunk, std::string& reason) {
    const std::filesystem::path path = archiveDir / core::pathFromUtf8(chunk.filename);
    platform::FileStatus status;
    int error = 0;
    try {
        error = platform::fileStatusFollowingLinks(path, status);
    } catch (const platform::RefusedFileError& refusal) {
        // A refused link becomes a reason like other faults, so the caller can go on to another
        // copy or chunk.
        reason = refusal.what();
        return false;
    }
    if (error != 0 || status.kind == platform::FileStatus::Kind::missing) {
        reason = "missing chunk file: " + chunk.filename;
        return false;
    }
    if (status.kind != platform::FileStatus::Kind::regular) {
        // No system call failed here, so an error code is chosen to match the kind found: a folder
        // gives EISDIR, other kinds the platform's code for a file that is not regular.
        reason = "cannot stat chunk " + chunk.filename + ": " +
                 platform::formatSystemError(
                     status.kind == platform::FileStatus::Kind::folder ? EISDIR : platform::notRegularFile);
        return false;
    }
    const std::uint64_t size = status.size;
    if (size != chunk.compressed_size) {
        reason = "chunk " + chunk.filename + " size mismatch: manifest says " + std::to_string(chunk.compressed_size) +
                 " but file is " + std::to_string(size) + " bytes";
        return false;
    }
    // Without a recorded digest there is nothing to compare with, so the chunk fails instead of
    // passing on its size alone.
    if (chunk.sha256.empty()) {
        reason = "chunk " + chunk.filename + " has no SHA-256 in manifest";
        return false;
    }
    std::optional<std::string> digest;
    try {
        digest = archive::sha256FileWithin(path, chunk.compressed_size);
    } catch (const ToolError& e) {
        reason = e.what();
        return false;
    }
    // The size matched a moment ago, so an empty result means that the file went past the recorded
    // size during the read.
    if (!digest) {
        reason = "chunk " + chunk.filename + " size mismatch: manifest says " + std::to_string(chunk.compressed_size) +
                 " but file grew past it while being read";
        return false;
    }
    const std::string& computed = *digest;
    if (computed != chunk.sha256) {
        reason = "chunk " + chunk.filename + " SHA-256 mismatch: manifest says " + chunk.sha256 +
                 " but file hashes to " + computed;
        return false;
    }
    // Clears what an earlier call may have left in the caller's string, so that an empty reason
    // goes with success.
    reason.clear();
    return true;
}

}  // namespace ovl::integrity
