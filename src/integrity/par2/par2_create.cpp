#include "integrity/par2/par2_create.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/crc32.h"
#include "core/paths.h"
#include "core/text.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/md5.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_memory_budget.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_stripe_plan.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::integrity::par2 {

const char* const kPar2CreatorText = "Created by Ostrandvale (Talvoreth LLC) https://ostrandvale.invalid/";

namespace {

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
        crc = core::crc32Update(zeros, piece, crc);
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
        case Gf16BackendKind::gfni:
            return {8192, 256 * 1024, 8};
        case Gf16BackendKind::avx512:
        case Gf16BackendKind::avx2:
            return {8192, 512 * 1024, 16};
        case Gf16BackendKind::ssse3:
            return {8192, 256 * 1024, 8};
        default:
            return {4096, 256 * 1024, 4};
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

std::string memoryMessage(const std::filesystem::path& input, std::uint64_t needed, std::uint64_t budget) {
    return "PAR2 creation for " + core::pathToUtf8(input) + " needs at least " + core::formatByteSize(needed) +
           " of working memory, more than its budget of " + core::formatByteSize(budget);
}

// The work of a set in rounds: round k is stripe k mod S of pass k / S. Each round has jobs that
// read its stripe of every input slice (hashing it on the first pass and converting it to the
// backend's layout), jobs that encode it, and jobs that write its stripe of the pass's recovery
// slices (back to plain words, hashed, written at their place in the volumes).
class StripeRun {
public:
    enum class Kind : std::uint8_t { fileHash, read, encode, write };
    struct Job {
        Kind kind;
        std::uint32_t round;
        std::uint32_t index;
    };

    StripeRun(const Par2InputFile& input, const Par2StripePlan& plan, std::uint64_t sliceSize,
              std::uint32_t inputSlices, std::uint32_t recoveryCount, const Gf16Backend& backend,
              const Par2EncodeTuning& tuning, unsigned threads)
        : input_(input),
          plan_(plan),
          sliceSize_(sliceSize),
          inputSlices_(inputSlices),
          recoveryCount_(recoveryCount),
          backend_(backend),
          encoder_(backend, inputSlices, plan.recoveryPerPass, threads, tuning),
          rounds_(plan.passes * plan.stripes) {
        for (unsigned b = 0; b < plan.buffers; ++b) {
            inputStripes_.emplace_back(plan.stripeBytes * inputSlices);
            recoveryStripes_.emplace_back(plan.stripeBytes * plan.recoveryPerPass);
        }
        readScratch_ = AlignedBuffer(plan.stripeBytes * threads);
        slicesPerRead_ =
            static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kJobBytes / plan.stripeBytes, 1, inputSlices));
        slicesPerWrite_ = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(kJobBytes / plan.stripeBytes, 1, plan.recoveryPerPass));
        readJobs_ = (inputSlices + slicesPerRead_ - 1) / slicesPerRead_;
        sliceMd5_.resize(inputSlices);
        sliceCrc_.assign(inputSlices, 0);
        checksums_.resize(inputSlices);
        recoveryMd5_.resize(plan.recoveryPerPass);
        readsDone_.assign(rounds_, 0);
        encodesDone_.assign(rounds_, 0);
        writesDone_.assign(rounds_, 0);
        readRounds_.assign(readJobs_, 0);
        writeRounds_.assign((plan.recoveryPerPass + slicesPerWrite_ - 1) / slicesPerWrite_, 0);

        // Jobs are handed out in this order, and a job only waits for jobs before it. With two
        // buffers the next stripe is read while this one is encoded, and the previous one is
        // written while the last jobs of this one run.
        jobs_.push_back({Kind::fileHash, 0, 0});
        if (plan.buffers == 2) {
            pushReads(0);
            for (std::uint32_t k = 0; k < rounds_; ++k) {
                if (k + 1 < rounds_) pushReads(k + 1);
                pushEncodes(k);
                if (k > 0) pushWrites(k - 1);
            }
        } else {
            for (std::uint32_t k = 0; k < rounds_; ++k) {
                pushReads(k);
                if (k > 0) pushWrites(k - 1);
                pushEncodes(k);
            }
        }
        pushWrites(rounds_ - 1);
    }

    std::size_t jobCount() const { return jobs_.size(); }

    // Where the recovery packets go: set before the run.
    void setOutput(const Md5Digest& setId, std::uint64_t indexSize, const std::vector<Par2VolumeSpan>& spans,
                   const std::vector<std::unique_ptr<Par2OutputFile>>& volumes) {
        setId_ = setId;
        indexSize_ = indexSize;
        spans_ = &spans;
        volumes_ = &volumes;
        for (std::uint32_t v = 0; v < spans.size(); ++v) {
            for (std::uint32_t j = 0; j < spans[v].count; ++j) volumeOf_.push_back(v);
        }
    }

    void run(std::size_t job, Par2JobContext& context) {
        const Job& j = jobs_[job];
        switch (j.kind) {
            case Kind::fileHash:
                hashFile(context);
                break;
            case Kind::read:
                read(j.round, j.index, context);
                break;
            case Kind::encode:
                encode(j.round, j.index, context);
                break;
            case Kind::write:
                write(j.round, j.index, context);
                break;
        }
    }

    const Md5Digest& fileMd5() const { return fileMd5_; }
    std::vector<Par2SliceChecksum> takeChecksums() { return std::move(checksums_); }

private:
    // Input or recovery stripe bytes per reading or writing job.
    static constexpr std::uint64_t kJobBytes = 4u << 20;

    std::uint32_t passOf(std::uint32_t round) const { return round / plan_.stripes; }
    std::uint32_t stripeOf(std::uint32_t round) const { return round % plan_.stripes; }
    std::uint64_t offsetOf(std::uint32_t round) const { return stripeOf(round) * plan_.stripeBytes; }
    // Plain bytes of every slice in the round's stripe; the region the kernels see is rounded up.
    std::uint64_t widthOf(std::uint32_t round) const {
        return std::min(plan_.stripeBytes, sliceSize_ - offsetOf(round));
    }
    std::uint32_t firstRecoveryOf(std::uint32_t round) const { return passOf(round) * plan_.recoveryPerPass; }
    std::uint32_t recoveryOf(std::uint32_t round) const {
        return std::min(plan_.recoveryPerPass, recoveryCount_ - firstRecoveryOf(round));
    }
    std::uint32_t writeJobsOf(std::uint32_t round) const {
        return (recoveryOf(round) + slicesPerWrite_ - 1) / slicesPerWrite_;
    }
    Par2EncodeStripe stripe(std::uint32_t round) {
        const unsigned buffer = round % plan_.buffers;
        return {inputStripes_[buffer].data(),     recoveryStripes_[buffer].data(), plan_.stripeBytes,
                backend_.roundUp(widthOf(round)), firstRecoveryOf(round),          recoveryOf(round)};
    }

    void pushReads(std::uint32_t round) {
        for (std::uint32_t g = 0; g < readJobs_; ++g) jobs_.push_back({Kind::read, round, g});
    }
    void pushEncodes(std::uint32_t round) {
        encodeJobs_.push_back(encoder_.jobCount(stripe(round)));
        for (std::size_t e = 0; e < encodeJobs_.back(); ++e) {
            jobs_.push_back({Kind::encode, round, static_cast<std::uint32_t>(e)});
        }
    }
    void pushWrites(std::uint32_t round) {
        for (std::uint32_t g = 0; g < writeJobsOf(round); ++g) jobs_.push_back({Kind::write, round, g});
    }

    // The file's own MD5 needs its bytes in order: one job reads it from start to end.
    void hashFile(Par2JobContext& context) {
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(kPar2FileHashPieceBytes));
        Md5 whole;
        const std::uint64_t size = input_.size();
        for (std::uint64_t at = 0; at < size; at += piece.size()) {
            const std::uint64_t bytes = std::min<std::uint64_t>(piece.size(), size - at);
            input_.read(at, piece.data(), bytes);
            whole.update(piece.data(), static_cast<std::size_t>(bytes));
            context.yield();
        }
        fileMd5_ = whole.finish();
    }

    void read(std::uint32_t round, std::uint32_t group, Par2JobContext& context) {
        // The buffer is free once the round that used it before is encoded; a slice's hashes
        // take its stripes in order.
        signal_.waitUntil(context, [&] {
            return (round < plan_.buffers ||
                    encodesDone_[round - plan_.buffers] == encodeJobs_[round - plan_.buffers]) &&
                   readRounds_[group] == round;
        });
        std::uint8_t* buffer = inputStripes_[round % plan_.buffers].data();
        std::uint8_t* plain = readScratch_.data() + context.thread() * plan_.stripeBytes;
        const std::uint64_t x0 = offsetOf(round);
        const std::uint64_t width = widthOf(round);
        const std::uint64_t region = backend_.roundUp(width);
        const bool hashing = passOf(round) == 0;
        const bool lastStripe = stripeOf(round) + 1 == plan_.stripes;
        const std::uint32_t first = group * slicesPerRead_;
        const std::uint32_t last = std::min(inputSlices_, first + slicesPerRead_);
        for (std::uint32_t i = first; i < last; ++i) {
            const std::uint64_t sliceStart = static_cast<std::uint64_t>(i) * sliceSize_;
            const std::uint64_t sliceBytes = std::min(sliceSize_, input_.size() - sliceStart);
            const std::uint64_t valid = sliceBytes > x0 ? std::min(width, sliceBytes - x0) : 0;
            if (valid > 0) input_.read(sliceStart + x0, plain, valid);
            if (hashing) {
                sliceMd5_[i].update(plain, static_cast<std::size_t>(valid));
                sliceCrc_[i] = core::crc32Update(plain, static_cast<std::size_t>(valid), sliceCrc_[i]);
                hashZeros(sliceMd5_[i], sliceCrc_[i], width - valid);  // a short last slice's padding
                if (lastStripe) checksums_[i] = {sliceMd5_[i].finish(), sliceCrc_[i]};
            }
            std::uint8_t* tile = buffer + static_cast<std::uint64_t>(i) * plan_.stripeBytes;
            std::uint64_t prepared = 0;
            if (valid > 0) {
                backend_.prepare(tile, plain, valid);
                prepared = backend_.roundUp(valid);
            }
            if (prepared < region) std::memset(tile + prepared, 0, static_cast<std::size_t>(region - prepared));
        }
        signal_.update([&] {
            ++readsDone_[round];
            readRounds_[group] = round + 1;
        });
    }

    void encode(std::uint32_t round, std::uint32_t job, Par2JobContext& context) {
        // The recovery buffer is free once the round that used it before is written.
        signal_.waitUntil(context, [&] {
            return readsDone_[round] == readJobs_ &&
                   (round < plan_.buffers || writesDone_[round - plan_.buffers] == writeJobsOf(round - plan_.buffers));
        });
        encoder_.runJob(stripe(round), job, context);
        signal_.update([&] { ++encodesDone_[round]; });
    }

    void write(std::uint32_t round, std::uint32_t group, Par2JobContext& context) {
        // A recovery slice's hash takes its stripes in order.
        signal_.waitUntil(context,
                          [&] { return encodesDone_[round] == encodeJobs_[round] && writeRounds_[group] == round; });
        std::uint8_t* buffer = recoveryStripes_[round % plan_.buffers].data();
        const std::uint64_t x0 = offsetOf(round);
        const std::uint64_t width = widthOf(round);
        const bool firstStripe = stripeOf(round) == 0;
        const bool lastStripe = stripeOf(round) + 1 == plan_.stripes;
        const Par2PacketType& type = par2RecoverySliceType();
        const std::uint64_t packetBytes = kPar2HeaderSize + 4 + sliceSize_;
        const std::uint32_t first = group * slicesPerWrite_;
        const std::uint32_t last = std::min(recoveryOf(round), first + slicesPerWrite_);
        for (std::uint32_t d = first; d < last; ++d) {
            const std::uint32_t exponent = firstRecoveryOf(round) + d;
            std::uint8_t* region = buffer + static_cast<std::uint64_t>(d) * plan_.stripeBytes;
            backend_.finish(region, backend_.roundUp(width));
            std::uint8_t prefix[kPar2HeaderSize + 4];
            core::storeLe32(prefix + kPar2HeaderSize, exponent);
            Md5& hash = recoveryMd5_[d];
            if (firstStripe) {
                hash = Md5{};
                hash.update(setId_.data(), setId_.size());
                hash.update(type.data(), type.size());
                hash.update(prefix + kPar2HeaderSize, 4);
            }
            hash.update(region, static_cast<std::size_t>(width));
            const std::uint32_t v = volumeOf_[exponent];
            const Par2OutputFile& volume = *(*volumes_)[v];
            const std::uint64_t packet = indexSize_ + (exponent - (*spans_)[v].firstExponent) * packetBytes;
            volume.writeAt(packet + sizeof prefix + x0, region, static_cast<std::size_t>(width));
            if (lastStripe) {
                const auto header = par2PacketHeader(setId_, type, 4 + sliceSize_, hash.finish());
                std::memcpy(prefix, header.data(), header.size());
                volume.writeAt(packet, prefix, sizeof prefix);
            }
        }
        signal_.update([&] {
            ++writesDone_[round];
            writeRounds_[group] = round + 1;
        });
    }

    const Par2InputFile& input_;
    const Par2StripePlan plan_;
    const std::uint64_t sliceSize_;
    const std::uint32_t inputSlices_;
    const std::uint32_t recoveryCount_;
    const Gf16Backend& backend_;
    Par2RecoveryEncoder encoder_;
    const std::uint32_t rounds_;

    std::vector<AlignedBuffer> inputStripes_;
    std::vector<AlignedBuffer> recoveryStripes_;
    AlignedBuffer readScratch_;  // one stripe of plain bytes per thread
    std::uint32_t slicesPerRead_ = 1;
    std::uint32_t slicesPerWrite_ = 1;
    std::uint32_t readJobs_ = 0;
    std::vector<std::size_t> encodeJobs_;  // per round
    std::vector<Job> jobs_;

    Md5Digest fileMd5_{};
    std::vector<Md5> sliceMd5_;
    std::vector<std::uint32_t> sliceCrc_;
    std::vector<Par2SliceChecksum> checksums_;
    std::vector<Md5> recoveryMd5_;  // per recovery slice of the pass

    Md5Digest setId_{};
    std::uint64_t indexSize_ = 0;
    const std::vector<Par2VolumeSpan>* spans_ = nullptr;
    const std::vector<std::unique_ptr<Par2OutputFile>>* volumes_ = nullptr;
    std::vector<std::uint32_t> volumeOf_;  // per exponent

    // Under signal_: jobs done per round, and the next round of each reading and writing group.
    Par2JobSignal signal_;
    std::vector<std::size_t> readsDone_, encodesDone_, writesDone_;
    std::vector<std::uint32_t> readRounds_, writeRounds_;
};

// The set's file description (all but the file's MD5), its main packet and its id.
struct SetIdentity {
    Par2FileDescription description;
    Par2MainPacket main;
    Md5Digest setId{};
};

SetIdentity identifySet(const Par2InputFile& input, const std::filesystem::path& inputPath, std::uint64_t sliceSize) {
    SetIdentity set;
    const std::uint64_t size = input.size();
    const std::string fileName = core::pathToUtf8(inputPath.filename());
    set.description.length = size;
    set.description.name = fileName;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPar2First16k)));
    input.read(0, head.data(), head.size());
    set.description.first16kMd5 = md5(head.data(), head.size());
    set.description.fileId = par2FileId(set.description.first16kMd5, size, fileName);
    set.main.sliceSize = sliceSize;
    set.main.recoverableFileIds.push_back(set.description.fileId);
    set.setId = par2SetId(set.main);
    return set;
}

// The volumes' ".partial" files beside the index file, named after its stem.
std::vector<std::unique_ptr<Par2OutputFile>> openVolumes(const std::filesystem::path& indexFile,
                                                         const std::vector<Par2VolumeSpan>& spans,
                                                         std::uint32_t recoveryCount) {
    std::string stem = core::pathToUtf8(indexFile.filename());
    if (stem.size() >= 5 && stem.compare(stem.size() - 5, 5, ".par2") == 0) stem.resize(stem.size() - 5);
    const std::filesystem::path folder = indexFile.parent_path();
    std::vector<std::unique_ptr<Par2OutputFile>> volumes;
    for (const Par2VolumeSpan& span : spans) {
        volumes.push_back(std::make_unique<Par2OutputFile>(
            folder / core::pathFromUtf8(par2VolumeFileName(stem, span, recoveryCount))));
    }
    return volumes;
}

// The index file and its bytes at the head of every volume are written and flushed on all
// threads at once (the flushes of many files then share the file system's journal commits),
// and only then is any file renamed: the index file first, then the volumes. Returns their names.
std::vector<std::filesystem::path> writeIndexAndCommit(Par2Workers& workers, const std::filesystem::path& indexFile,
                                                       const std::vector<std::uint8_t>& index,
                                                       std::vector<std::unique_ptr<Par2OutputFile>>& volumes) {
    Par2OutputFile indexOutput(indexFile);
    workers.run(
        volumes.size() + 1,
        [&](std::size_t job, Par2JobContext&) {
            Par2OutputFile& file = job == 0 ? indexOutput : *volumes[job - 1];
            file.writeAt(0, index.data(), index.size());
            file.makeDurable();
        },
        [] {});
    indexOutput.commit();
    std::vector<std::filesystem::path> written{indexFile};
    for (auto& volume : volumes) {
        volume->commit();
        written.push_back(volume->path());
    }
    return written;
}

// Makes the set of `input` within the plan.
//
// Before the run the set id is known (it needs only the file's first 16 KiB, length and name),
// so the volumes' ".partial" files are opened and each recovery packet's data is written at its
// place as its stripes are made; its header follows with its last stripe. The file's MD5 is
// computed by one job that reads the file in order beside the rounds.
//
// After the run the index file is written and its bytes head every volume; all of them are
// flushed and renamed, the index file first, then the volumes in increasing first exponent. A
// cancel or failure before then removes every ".partial" file.
std::vector<std::filesystem::path> makeSet(const Par2InputFile& input, const std::filesystem::path& inputPath,
                                           const std::filesystem::path& indexFile, const Par2CreateOptions& options,
                                           const std::function<void(double)>& progress, const Gf16Backend& backend,
                                           std::uint64_t budget) {
    const std::uint64_t size = input.size();
    const std::uint64_t sliceSize = options.sliceSize;
    const auto inputSlices = static_cast<std::uint32_t>(par2SliceCount(size, sliceSize));
    const std::uint32_t recoveryCount = recoveryCountFor(options, inputSlices);
    const unsigned threads = par2ThreadCount(options.threads);
    const std::optional<Par2StripePlan> plan =
        planPar2Stripes(sliceSize, inputSlices, recoveryCount, backend.granule, threads, budget);
    if (!plan) {
        throw ToolError(memoryMessage(
            inputPath, par2MinimumStripeMemory(sliceSize, inputSlices, backend.granule, threads), budget));
    }

    SetIdentity set = identifySet(input, inputPath, sliceSize);
    // The index file's size does not depend on the file's MD5 or the checksums' values.
    Par2SliceChecksums placeholder;
    placeholder.entries.resize(inputSlices);
    const std::uint64_t indexSize = indexFileBytes(set.setId, set.main, set.description, placeholder).size();
    const std::vector<Par2VolumeSpan> spans = par2VolumeSpans(recoveryCount);
    std::vector<std::unique_ptr<Par2OutputFile>> volumes = openVolumes(indexFile, spans, recoveryCount);

    Par2Workers workers(threads);
    StripeRun stripes(input, *plan, sliceSize, inputSlices, recoveryCount, backend, par2EncodeTuningFor(backend),
                      workers.threads());
    stripes.setOutput(set.setId, indexSize, spans, volumes);
    std::atomic<std::size_t> jobsDone{0};
    workers.run(
        stripes.jobCount(),
        [&](std::size_t job, Par2JobContext& context) {
            stripes.run(job, context);
            ++jobsDone;
        },
        [&] {
            if (progress) progress(static_cast<double>(jobsDone.load()) / static_cast<double>(stripes.jobCount()));
        });
    if (progress) progress(1.0);

    set.description.fileMd5 = stripes.fileMd5();
    Par2SliceChecksums checksums;
    checksums.fileId = set.description.fileId;
    checksums.entries = stripes.takeChecksums();
    return writeIndexAndCommit(workers, indexFile, indexFileBytes(set.setId, set.main, set.description, checksums),
                               volumes);
}

}  // namespace

std::vector<std::filesystem::path> createPar2Set(const std::filesystem::path& input,
                                                 const std::filesystem::path& indexFile,
                                                 const Par2CreateOptions& options,
                                                 const std::function<void(double)>& progress) {
    return createPar2Set(input, indexFile, options, progress, selectGf16Backend());
}

std::vector<std::filesystem::path> createPar2Set(const std::filesystem::path& input,
                                                 const std::filesystem::path& indexFile,
                                                 const Par2CreateOptions& options,
                                                 const std::function<void(double)>& progress,
                                                 const Gf16Backend& backend) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0) {
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    }
    // Opened once: every reading job shares the handle.
    const Par2InputFile file(input);
    const std::uint64_t size = file.size();
    if (size == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + core::pathToUtf8(input));
    // A file that needs too many slices is refused before memory is taken for it.
    const std::uint64_t slices = par2SliceCount(size, options.sliceSize);
    if (slices > kPar2MaxSlices) throw ToolError(sliceLimitMessage(slices));
    recoveryCountFor(options, slices);
    return makeSet(file, input, indexFile, options, progress, backend,
                   options.memoryBudget != 0 ? options.memoryBudget : par2MemoryBudget());
}

}  // namespace ovl::integrity::par2
