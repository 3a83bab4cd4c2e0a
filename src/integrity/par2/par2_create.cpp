#include "integrity/par2/par2_create.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/tool_error.h"
#include "core/crc32.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/md5.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_workers.h"

namespace ovl {

const char* const kPar2CreatorText = "Created by Ostrandvale (Talvoreth LLC) https://ostrandvale.invalid/";

namespace {

// A file is read in about four pieces per thread, of 1 to 32 MiB; the file's MD5 starts on the
// first one.
constexpr std::uint64_t kMinReadPiece = 1u << 20;
constexpr std::uint64_t kMaxReadPiece = 32u << 20;
constexpr std::uint64_t kSliceHashJobBytes = 16u << 20;
constexpr std::uint64_t kWritePieceBytes = 32u << 20;  // recovery data per writing job

std::string sliceLimitMessage(std::uint64_t slices) {
    return "PAR2 supports at most " + std::to_string(kPar2MaxSlices) + " slices; this file needs " +
           std::to_string(slices) + ". Use a larger slice size.";
}

// MD5 and CRC-32 continued over `count` zero bytes: the padding of a short last slice.
void hashZeros(Md5& md5State, std::uint32_t& crc, std::uint64_t count) {
    static const std::uint8_t zeros[65536] = {};
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
        md5State.update(zeros, piece);
        crc = crc32Update(zeros, piece, crc);
        count -= piece;
    }
}

std::uint64_t readPieceFor(std::uint64_t size, unsigned threads) {
    const std::uint64_t pieces = 4u * static_cast<std::uint64_t>(threads);
    return std::clamp<std::uint64_t>((size + pieces - 1) / pieces, kMinReadPiece, kMaxReadPiece);
}

std::uint32_t recoveryCountFor(const Par2CreateOptions& options, std::uint64_t inputSlices) {
    if (options.recoverySliceCount != 0) {
        if (options.recoverySliceCount > kPar2MaxSlices) {
            throw ToolError("PAR2 supports at most " + std::to_string(kPar2MaxSlices) + " recovery slices");
        }
        return options.recoverySliceCount;
    }
    if (options.redundancyPercent < 1) throw ToolError("PAR2 redundancy must be greater than zero");
    const std::uint64_t count =
        std::max<std::uint64_t>(1, (inputSlices * static_cast<std::uint64_t>(options.redundancyPercent) + 99) / 100);
    if (count > kPar2MaxSlices) {
        throw ToolError("PAR2 supports at most " + std::to_string(kPar2MaxSlices) + " recovery slices");
    }
    return static_cast<std::uint32_t>(count);
}

std::string zeroPadded(std::uint32_t value, std::size_t digits) {
    std::string text = std::to_string(value);
    if (text.size() < digits) text.insert(0, digits - text.size(), '0');
    return text;
}

}  // namespace

std::vector<Par2VolumeSpan> par2VolumeSpans(std::uint32_t recoveryCount) {
    std::vector<Par2VolumeSpan> spans;
    std::uint32_t first = 0;
    std::uint64_t size = 1;
    while (first < recoveryCount) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, recoveryCount - first));
        spans.push_back({first, count});
        first += count;
        size *= 2;
    }
    return spans;
}

std::string par2VolumeFileName(const std::string& stem, const Par2VolumeSpan& span, std::uint32_t recoveryCount) {
    const std::size_t digits = std::to_string(recoveryCount).size();
    return stem + ".vol" + zeroPadded(span.firstExponent, digits) + "+" + zeroPadded(span.count, digits) + ".par2";
}

Par2EncodeTuning par2EncodeTuningFor(const Gf16Backend& backend) {
    switch (backend.kind) {
        case kGf16Gfni: return {8192, 256 * 1024, 8};
        case kGf16Avx512:
        case kGf16Avx2: return {8192, 512 * 1024, 16};
        case kGf16Ssse3: return {8192, 256 * 1024, 8};
        default: return {4096, 256 * 1024, 4};
    }
}

namespace {

// The index file's packets: Main, File description, Input file slice checksum, Creator.
std::vector<std::uint8_t> indexFileBytes(const Md5Digest& setId, const Par2MainPacket& main,
                                         const Par2FileDescription& description, const Par2SliceChecksums& checksums) {
    std::vector<std::uint8_t> index;
    appendPar2Packet(setId, index, par2MainType(), writeMainPacketBody(main));
    appendPar2Packet(setId, index, par2FileDescriptionType(), writeFileDescriptionBody(description));
    appendPar2Packet(setId, index, par2SliceChecksumType(), writeSliceChecksumBody(checksums));
    appendPar2Packet(setId, index, par2CreatorType(), writeCreatorBody(kPar2CreatorText));
    return index;
}

// Makes the set of the file `input`, read into `content` (its size) in pieces on the workers.
//
// One batch of jobs, in this order: reading the file in pieces, with the file's MD5 among them;
// every slice's MD5 and CRC-32; the recovery data; once it is all encoded, the recovery packets
// (back to plain words, hashed, written into the volumes' ".partial" files); and, when there are
// helpers, each volume's flush to stable storage once its packets are written.
//
// Jobs are handed out in order, so a job only ever waits for jobs already taken, with one
// exception: the file's MD5, which only one thread can compute and which bounds the whole run,
// is handed out right after the first piece when there are helpers, and follows the pieces the
// others read meanwhile (no job it waits for ever waits for anything). The set id does not
// depend on the file's MD5, so the recovery packets are written and made durable while that MD5
// is still running.
//
// After the batch the index file is written and its bytes head every volume; all of them are
// flushed (little is left to flush by then) and renamed, the index file first, then the
// volumes in increasing first exponent. A cancel or failure before then removes every
// ".partial" file.
void makeSet(AlignedBuffer& content, const Par2InputFile& input, const std::string& fileName,
             const std::filesystem::path& indexFile, const Par2CreateOptions& options,
             const std::function<void(double)>& progress, const Gf16Backend& backend, const Par2EncodeTuning& tuning) {
    const std::uint8_t* data = content.data();
    const std::uint64_t size = content.size();
    const std::uint64_t sliceSize = options.sliceSize;
    const std::uint64_t slices = par2SliceCount(size, sliceSize);
    if (slices > kPar2MaxSlices) throw ToolError(sliceLimitMessage(slices));
    const auto inputSlices = static_cast<std::uint32_t>(slices);
    const std::uint32_t recoveryCount = recoveryCountFor(options, inputSlices);

    // Recovery regions stay in the backend's layout until every input slice is folded in.
    const std::uint64_t regionLength = Par2RecoveryEncoder::regionLengthFor(backend, sliceSize);
    AlignedBuffer regions(regionLength * recoveryCount);

    // The set files and the pieces of recovery packets each writing job handles.
    std::string stem = pathToUtf8(indexFile.filename());
    if (stem.size() >= 5 && stem.compare(stem.size() - 5, 5, ".par2") == 0) stem.resize(stem.size() - 5);
    const std::filesystem::path folder = indexFile.parent_path();
    const std::vector<Par2VolumeSpan> spans = par2VolumeSpans(recoveryCount);
    struct Piece {
        std::size_t volume;
        std::uint32_t first, last;
    };
    std::vector<Piece> pieces;
    const auto packetsPerPiece = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kWritePieceBytes / sliceSize));
    for (std::size_t v = 0; v < spans.size(); ++v) {
        const std::uint32_t end = spans[v].firstExponent + spans[v].count;
        for (std::uint32_t first = spans[v].firstExponent; first < end; first += packetsPerPiece) {
            pieces.push_back({v, first, std::min(end, first + packetsPerPiece)});
        }
    }

    std::vector<std::size_t> piecesLeft(spans.size(), 0);  // per volume, under `signal`
    for (const Piece& piece : pieces) ++piecesLeft[piece.volume];

    Par2Workers workers(options.threads);
    // Jobs 0 .. readJobs: the pieces of the file and, at hashJob, the file's MD5. On one thread
    // the MD5 comes after every piece; with helpers right after the first, so that it starts as
    // soon as there is something to hash.
    const std::uint64_t readPiece = readPieceFor(size, workers.threads());
    const std::size_t readJobs = static_cast<std::size_t>((size + readPiece - 1) / readPiece);
    const std::size_t hashJob = workers.threads() > 1 ? 1 : readJobs;
    const std::uint64_t slicesPerHashJob = std::max<std::uint64_t>(1, kSliceHashJobBytes / sliceSize);
    const std::size_t sliceHashJobs = static_cast<std::size_t>((inputSlices + slicesPerHashJob - 1) / slicesPerHashJob);
    const std::size_t firstEncodeJob = readJobs + 1 + sliceHashJobs;

    Par2RecoveryEncoder encoder(backend, data, size, sliceSize, recoveryCount, regions.data(), workers.threads(), tuning);
    const std::size_t firstWriteJob = firstEncodeJob + encoder.jobCount();
    const std::size_t firstSyncJob = firstWriteJob + pieces.size();
    // On one thread nothing runs beside the flushes, so each volume is flushed once, at the end.
    const std::size_t totalJobs = firstSyncJob + (workers.threads() > 1 ? spans.size() : 0);
    std::atomic<std::size_t> jobsDone{0};
    const std::function<void()> checkpoint = [&] {
        if (progress) progress(static_cast<double>(jobsDone.load()) / static_cast<double>(totalJobs));
    };

    // Under `signal`: which pieces of the file have arrived, and how many encoding jobs are done.
    Par2JobSignal signal;
    std::vector<bool> arrived(readJobs, false);
    std::size_t missingPieces = readJobs;
    std::size_t encodedJobs = 0;

    // What the recovery packets need: the set id, from the file's first 16 KiB, length and name.
    Par2FileDescription description;
    description.length = size;
    description.name = fileName;
    Par2MainPacket main;
    main.sliceSize = sliceSize;
    Md5Digest setId{};
    std::vector<std::unique_ptr<Par2OutputFile>> volumes;
    std::uint64_t indexSize = 0;
    std::once_flag volumesOpened;
    const auto openVolumes = [&] {
        description.first16kMd5 = md5(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, kPar2First16k)));
        description.fileId = par2FileId(description.first16kMd5, size, fileName);
        main.recoverableFileIds.push_back(description.fileId);
        setId = par2SetId(main);
        // The index file's size does not depend on the file's MD5 or the checksums' values.
        Par2SliceChecksums placeholder;
        placeholder.entries.resize(inputSlices);
        indexSize = indexFileBytes(setId, main, description, placeholder).size();
        for (const Par2VolumeSpan& span : spans) {
            volumes.push_back(std::make_unique<Par2OutputFile>(folder / pathFromUtf8(par2VolumeFileName(stem, span, recoveryCount))));
        }
    };

    Md5Digest fileMd5{};
    std::vector<Par2SliceChecksum> sliceChecksums(inputSlices);
    const Par2PacketType& recoveryType = par2RecoverySliceType();
    const std::uint64_t packetBytes = kPar2HeaderSize + 4 + sliceSize;
    workers.run(
        totalJobs,
        [&](std::size_t job, Par2JobContext& context) {
            if (job == hashJob) {
                Md5 whole;
                for (std::uint64_t at = 0, piece = 0; at < size; at += readPiece, ++piece) {
                    signal.waitUntil(context, [&] { return arrived[piece]; });
                    whole.update(data + at, static_cast<std::size_t>(std::min(readPiece, size - at)));
                    context.yield();
                }
                fileMd5 = whole.finish();
            } else if (job <= readJobs) {
                const std::size_t piece = job < hashJob ? job : job - 1;
                const std::uint64_t offset = piece * readPiece;
                input.read(offset, content.data() + offset, std::min(readPiece, size - offset));
                signal.update([&] {
                    arrived[piece] = true;
                    --missingPieces;
                });
            } else if (job < firstEncodeJob) {
                signal.waitUntil(context, [&] { return missingPieces == 0; });
                const std::uint64_t first = (job - readJobs - 1) * slicesPerHashJob;
                const std::uint64_t last = std::min<std::uint64_t>(inputSlices, first + slicesPerHashJob);
                for (std::uint64_t i = first; i < last; ++i) {
                    const std::uint64_t start = i * sliceSize;
                    const std::uint64_t bytes = std::min(sliceSize, size - start);
                    Md5 sliceMd5;
                    sliceMd5.update(data + start, static_cast<std::size_t>(bytes));
                    std::uint32_t crc = crc32Update(data + start, static_cast<std::size_t>(bytes), 0);
                    hashZeros(sliceMd5, crc, sliceSize - bytes);
                    sliceChecksums[i] = {sliceMd5.finish(), crc};
                }
            } else if (job < firstWriteJob) {
                signal.waitUntil(context, [&] { return missingPieces == 0; });
                encoder.runJob(job - firstEncodeJob, context);
                signal.update([&] { ++encodedJobs; });
            } else if (job < firstSyncJob) {
                signal.waitUntil(context, [&] { return encodedJobs == encoder.jobCount(); });
                std::call_once(volumesOpened, openVolumes);
                const Piece& piece = pieces[job - firstWriteJob];
                const std::uint64_t offset = indexSize + (piece.first - spans[piece.volume].firstExponent) * packetBytes;
                Par2OutputRange range(*volumes[piece.volume], offset);
                for (std::uint32_t j = piece.first; j < piece.last; ++j) {
                    std::uint8_t* region = regions.data() + static_cast<std::uint64_t>(j) * regionLength;
                    backend.finish(region, regionLength);
                    std::uint8_t prefix[kPar2HeaderSize + 4];
                    for (int b = 0; b < 4; ++b) prefix[kPar2HeaderSize + b] = static_cast<std::uint8_t>(j >> (8 * b));
                    Md5 hash;
                    hash.update(setId.data(), setId.size());
                    hash.update(recoveryType.data(), recoveryType.size());
                    hash.update(prefix + kPar2HeaderSize, 4);
                    hash.update(region, static_cast<std::size_t>(sliceSize));
                    const auto header = par2PacketHeader(setId, recoveryType, 4 + sliceSize, hash.finish());
                    std::memcpy(prefix, header.data(), header.size());
                    range.write(prefix, sizeof prefix);
                    range.write(region, static_cast<std::size_t>(sliceSize));
                }
                range.close();
                signal.update([&] { --piecesLeft[piece.volume]; });
            } else {
                const std::size_t volume = job - firstSyncJob;
                signal.waitUntil(context, [&] { return piecesLeft[volume] == 0; });
                flushFileToStableStorage(volumes[volume]->temporaryPath());
            }
            ++jobsDone;
        },
        checkpoint);
    if (progress) progress(1.0);

    // The index file and its bytes at the head of every volume are written and flushed on all
    // threads at once (the flushes of many files then share the file system's journal commits),
    // and only then is any file renamed: the index file first, then the volumes.
    description.fileMd5 = fileMd5;
    Par2SliceChecksums checksums;
    checksums.fileId = description.fileId;
    checksums.entries = std::move(sliceChecksums);
    const std::vector<std::uint8_t> index = indexFileBytes(setId, main, description, checksums);
    Par2OutputFile indexOutput(indexFile);
    workers.run(
        volumes.size() + 1,
        [&](std::size_t job, Par2JobContext&) {
            const Par2OutputFile& file = job == 0 ? indexOutput : *volumes[job - 1];
            Par2OutputRange head(file, 0);
            head.write(index.data(), index.size());
            head.close();
            flushFileToStableStorage(file.temporaryPath());
        },
        [] {});
    indexOutput.commit();
    for (auto& volume : volumes) volume->commit();
}

}  // namespace

void createPar2Set(const std::filesystem::path& input, const std::filesystem::path& indexFile,
                   const Par2CreateOptions& options, const std::function<void(double)>& progress) {
    createPar2Set(input, indexFile, options, progress, selectGf16Backend());
}

void createPar2Set(const std::filesystem::path& input, const std::filesystem::path& indexFile,
                   const Par2CreateOptions& options, const std::function<void(double)>& progress,
                   const Gf16Backend& backend) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0) {
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    }
    // Opened once: every reading job shares the handle.
    const Par2InputFile file(input);
    const std::uint64_t size = file.size();
    if (size == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + pathToUtf8(input));
    // A file that needs too many slices is refused before memory is taken for it.
    const std::uint64_t slices = par2SliceCount(size, options.sliceSize);
    if (slices > kPar2MaxSlices) throw ToolError(sliceLimitMessage(slices));
    recoveryCountFor(options, slices);
    AlignedBuffer content(size);
    makeSet(content, file, pathToUtf8(input.filename()), indexFile, options, progress, backend,
            par2EncodeTuningFor(backend));
}

}  // namespace ovl
