#include "integrity/par2/par2_create.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "core/paths.h"
#include "core/tool_error.h"
#include "integrity/par2/crc32.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/md5.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"
#include "integrity/par2/par2_workers.h"

namespace ovl {

const char* const kPar2CreatorText = "Created by Ostrandvale (Talvoreth LLC) https://ostrandvale.invalid/";

namespace {

constexpr std::uint64_t kFileHashPiece = 64u << 20;    // whole-file MD5: a yield point per piece
constexpr std::uint64_t kSliceHashJobBytes = 16u << 20;
constexpr std::uint64_t kPacketHashJobBytes = 16u << 20;

std::string sliceLimitMessage(std::uint64_t slices) {
    return "PAR2 supports at most " + std::to_string(kPar2MaxSlices) + " slices; this file needs " +
           std::to_string(slices) + ". Use a larger slice size.";
}

std::uint64_t sliceCountFor(std::uint64_t size, std::uint64_t sliceSize) {
    return size / sliceSize + (size % sliceSize != 0 ? 1 : 0);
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

void createPar2Set(const std::filesystem::path& input, const std::filesystem::path& indexFile,
                   const Par2CreateOptions& options, const std::function<void(double)>& progress) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0) {
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    }
    // A file that needs too many slices is refused before it is read into memory.
    std::error_code sizeError;
    const std::uintmax_t expectedSize = std::filesystem::file_size(input, sizeError);
    if (!sizeError) {
        const std::uint64_t slices = sliceCountFor(expectedSize, options.sliceSize);
        if (slices > kPar2MaxSlices) throw ToolError(sliceLimitMessage(slices));
    }
    const AlignedBuffer content = readWholeFileAligned(input);
    if (content.size() == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + pathToUtf8(input));
    const Gf16Backend& backend = selectGf16Backend();
    createPar2SetFromMemory(content, pathToUtf8(input.filename()), indexFile, options, progress, backend,
                            par2EncodeTuningFor(backend));
}

void createPar2SetFromMemory(const AlignedBuffer& content, const std::string& fileName,
                             const std::filesystem::path& indexFile, const Par2CreateOptions& options,
                             const std::function<void(double)>& progress, const Gf16Backend& backend,
                             const Par2EncodeTuning& tuning) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0) {
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    }
    const std::uint64_t size = content.size();
    if (size == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + fileName);
    const std::uint64_t sliceSize = options.sliceSize;
    const std::uint64_t slices = sliceCountFor(size, sliceSize);
    if (slices > kPar2MaxSlices) throw ToolError(sliceLimitMessage(slices));
    const auto inputSlices = static_cast<std::uint32_t>(slices);
    const std::uint32_t recoveryCount = recoveryCountFor(options, inputSlices);
    const std::uint8_t* data = content.data();

    // Recovery regions stay in the backend's layout until every input slice is folded in.
    const std::uint64_t regionLength = Par2RecoveryEncoder::regionLengthFor(backend, sliceSize);
    AlignedBuffer regions(regionLength * recoveryCount);

    const std::uint64_t slicesPerHashJob = std::max<std::uint64_t>(1, kSliceHashJobBytes / sliceSize);
    const std::size_t sliceHashJobs = static_cast<std::size_t>((inputSlices + slicesPerHashJob - 1) / slicesPerHashJob);
    const std::uint64_t regionsPerJob = std::max<std::uint64_t>(1, kPacketHashJobBytes / sliceSize);
    const std::size_t packetJobs = static_cast<std::size_t>((recoveryCount + regionsPerJob - 1) / regionsPerJob);

    Par2Workers workers(options.threads);
    Par2RecoveryEncoder encoder(backend, data, size, sliceSize, recoveryCount, regions.data(), workers.threads(), tuning);
    const std::size_t firstEncodeJob = 1 + sliceHashJobs;
    const std::size_t phaseOneJobs = firstEncodeJob + encoder.jobCount();
    const double totalJobs = static_cast<double>(phaseOneJobs + packetJobs);
    std::atomic<std::size_t> jobsDone{0};
    const std::function<void()> checkpoint = [&] {
        if (progress) progress(static_cast<double>(jobsDone.load()) / totalJobs);
    };

    // Phase one: the file's MD5, every slice's MD5 and CRC-32, and the recovery data.
    Md5Digest fileMd5{};
    std::vector<Par2SliceChecksum> sliceChecksums(inputSlices);
    workers.run(
        phaseOneJobs,
        [&](std::size_t job, Par2JobContext& context) {
            if (job == 0) {
                Md5 whole;
                for (std::uint64_t at = 0; at < size; at += kFileHashPiece) {
                    if (at > 0) context.yield();
                    whole.update(data + at, static_cast<std::size_t>(std::min(kFileHashPiece, size - at)));
                }
                fileMd5 = whole.finish();
            } else if (job < firstEncodeJob) {
                const std::uint64_t first = (job - 1) * slicesPerHashJob;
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
            } else {
                encoder.runJob(job - firstEncodeJob, context.thread());
            }
            ++jobsDone;
        },
        checkpoint);

    // The set's identity.
    const std::size_t firstBytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPar2First16k));
    Par2FileDescription description;
    description.fileMd5 = fileMd5;
    description.first16kMd5 = md5(data, firstBytes);
    description.length = size;
    description.name = fileName;
    description.fileId = par2FileId(description.first16kMd5, size, fileName);
    Par2MainPacket main;
    main.sliceSize = sliceSize;
    main.recoverableFileIds.push_back(description.fileId);
    const Md5Digest setId = par2SetId(main);

    // Phase two: recovery regions back to plain words, and each recovery packet's hash.
    std::vector<Md5Digest> packetHashes(recoveryCount);
    const Par2PacketType& recoveryType = par2RecoverySliceType();
    workers.run(
        packetJobs,
        [&](std::size_t job, Par2JobContext&) {
            const std::uint64_t first = job * regionsPerJob;
            const std::uint64_t last = std::min<std::uint64_t>(recoveryCount, first + regionsPerJob);
            for (std::uint64_t j = first; j < last; ++j) {
                std::uint8_t* region = regions.data() + j * regionLength;
                backend.finish(region, regionLength);
                const std::uint8_t exponent[4] = {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(j >> 8),
                                                  static_cast<std::uint8_t>(j >> 16), static_cast<std::uint8_t>(j >> 24)};
                Md5 hash;
                hash.update(setId.data(), setId.size());
                hash.update(recoveryType.data(), recoveryType.size());
                hash.update(exponent, sizeof exponent);
                hash.update(region, static_cast<std::size_t>(sliceSize));
                packetHashes[j] = hash.finish();
            }
            ++jobsDone;
        },
        checkpoint);
    if (progress) progress(1.0);

    // The index file: Main, File description, Input file slice checksum, Creator.
    Par2SliceChecksums checksums;
    checksums.fileId = description.fileId;
    checksums.entries = std::move(sliceChecksums);
    std::vector<std::uint8_t> index;
    appendPar2Packet(setId, index, par2MainType(), writeMainPacketBody(main));
    appendPar2Packet(setId, index, par2FileDescriptionType(), writeFileDescriptionBody(description));
    appendPar2Packet(setId, index, par2SliceChecksumType(), writeSliceChecksumBody(checksums));
    appendPar2Packet(setId, index, par2CreatorType(), writeCreatorBody(kPar2CreatorText));
    writePar2OutputFile(indexFile, index);

    // The volumes, in increasing first exponent, each starting with the index file's packets.
    std::string stem = pathToUtf8(indexFile.filename());
    if (stem.size() >= 5 && stem.compare(stem.size() - 5, 5, ".par2") == 0) stem.resize(stem.size() - 5);
    const std::filesystem::path folder = indexFile.parent_path();
    for (const Par2VolumeSpan& span : par2VolumeSpans(recoveryCount)) {
        Par2OutputFile volume(folder / pathFromUtf8(par2VolumeFileName(stem, span, recoveryCount)));
        volume.write(index.data(), index.size());
        for (std::uint32_t j = span.firstExponent; j < span.firstExponent + span.count; ++j) {
            const auto header = par2PacketHeader(setId, recoveryType, 4 + sliceSize, packetHashes[j]);
            std::uint8_t prefix[kPar2HeaderSize + 4];
            std::memcpy(prefix, header.data(), header.size());
            for (int b = 0; b < 4; ++b) prefix[kPar2HeaderSize + b] = static_cast<std::uint8_t>(j >> (8 * b));
            volume.write(prefix, sizeof prefix);
            volume.write(regions.data() + static_cast<std::uint64_t>(j) * regionLength, static_cast<std::size_t>(sliceSize));
        }
        volume.commit();
    }
}

}  // namespace ovl
