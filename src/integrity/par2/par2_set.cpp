#include "integrity/par2/par2_set.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
#include "core/tool_error.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::par2 {
namespace {

constexpr std::size_t kReadPiece = 8u << 20;           // bytes of a set file read per job
constexpr std::uint64_t kHashJobBytes = 4u << 20;      // packet bytes hashed per job
constexpr std::uint64_t kLookAheadBytes = 256u << 20;  // packet bytes gathered ahead per round

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Every intact packet of the buffer in file order, exactly as forEachPar2Packet finds them, but
// with the packet hashes taken on the workers: the candidates ahead are gathered on the
// assumption that each one is intact, hashed together, and taken in order up to the first that
// is not; the search then goes on one byte after that one's magic, as it always does. Verdicts
// are kept by offset, so a candidate is hashed once however often the search passes it.
template <typename Visit>
std::uint64_t forEachPar2PacketOn(Par2Workers& workers, const std::uint8_t* bytes, std::size_t length, Visit visit) {
    struct Candidate {
        Par2PacketView view;
        std::size_t offset = 0;
        std::uint64_t damagedBefore = 0;  // impossible lengths passed over before it in this round
    };
    std::unordered_map<std::size_t, bool> intactAt;
    std::uint64_t damaged = 0;
    std::size_t at = 0;
    for (;;) {
        std::vector<Candidate> candidates;
        std::uint64_t passedOver = 0;
        std::uint64_t ahead = 0;
        std::size_t p = at;
        bool exhausted = false;
        while (ahead < kLookAheadBytes) {
            Candidate candidate;
            if (!findNextPar2Candidate(bytes, length, p, candidate.view, passedOver)) {
                exhausted = true;
                break;
            }
            candidate.offset = p;
            candidate.damagedBefore = passedOver;
            candidates.push_back(candidate);
            ahead += candidate.view.length;
            p += static_cast<std::size_t>(candidate.view.length);
        }

        std::vector<std::size_t> pending;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (intactAt.count(candidates[i].offset) == 0) pending.push_back(i);
        }
        std::vector<std::size_t> jobStarts;
        std::uint64_t jobBytes = kHashJobBytes;
        for (std::size_t j = 0; j < pending.size(); ++j) {
            if (jobBytes >= kHashJobBytes) {
                jobStarts.push_back(j);
                jobBytes = 0;
            }
            jobBytes += candidates[pending[j]].view.length;
        }
        std::vector<char> verdicts(pending.size(), 0);
        workers.run(
            jobStarts.size(),
            [&](std::size_t job, Par2JobContext&) {
                const std::size_t end = job + 1 < jobStarts.size() ? jobStarts[job + 1] : pending.size();
                for (std::size_t j = jobStarts[job]; j < end; ++j) {
                    verdicts[j] = par2PacketHashMatches(candidates[pending[j]].view) ? 1 : 0;
                }
            },
            [] {});
        for (std::size_t j = 0; j < pending.size(); ++j) intactAt[candidates[pending[j]].offset] = verdicts[j] != 0;

        std::uint64_t counted = 0;
        std::optional<std::size_t> resume;
        for (const Candidate& candidate : candidates) {
            damaged += candidate.damagedBefore - counted;
            counted = candidate.damagedBefore;
            if (intactAt.at(candidate.offset)) {
                visit(candidate.view);
                continue;
            }
            ++damaged;
            resume = candidate.offset + 1;
            break;
        }
        if (resume) {
            at = *resume;
            continue;
        }
        damaged += passedOver - counted;
        if (exhausted) return damaged;
        at = p;
    }
}

void addPacket(Par2Set& set, const Par2PacketView& view, bool keepRecoveryData) {
    Md5Digest setId{};
    Par2PacketType type{};
    std::memcpy(setId.data(), view.header + 32, 16);
    std::memcpy(type.data(), view.header + 48, 16);
    if (set.mainFound && setId != set.setId) return;
    const std::size_t bodyLength = static_cast<std::size_t>(view.length - kPar2HeaderSize);
    if (type == par2RecoverySliceType() && bodyLength > 4) {
        std::uint32_t exponent = 0;
        for (int b = 3; b >= 0; --b) exponent = (exponent << 8) | view.body[b];
        if (set.recoverySliceLengths.count(exponent) != 0) return;
        set.recoverySliceLengths[exponent] = bodyLength - 4;
        if (keepRecoveryData) set.recoverySlices.emplace(exponent, std::vector<std::uint8_t>(view.body + 4, view.body + bodyLength));
        return;
    }
    Par2Packet packet;
    packet.length = view.length;
    std::memcpy(packet.hash.data(), view.header + 16, 16);
    packet.setId = setId;
    packet.type = type;
    packet.body.assign(view.body, view.body + bodyLength);
    if (isPar2PacketOfType(packet, par2MainType())) {
        if (set.mainFound) return;
        set.main = parseMainPacket(packet);
        set.setId = packet.setId;
        set.mainFound = true;
    } else if (isPar2PacketOfType(packet, par2FileDescriptionType())) {
        auto description = parseFileDescriptionPacket(packet);
        set.fileDescriptions.emplace(description.fileId, std::move(description));
    } else if (isPar2PacketOfType(packet, par2SliceChecksumType())) {
        auto checksums = parseSliceChecksumPacket(packet);
        set.sliceChecksums.emplace(checksums.fileId, std::move(checksums));
    } else if (isPar2PacketOfType(packet, par2RecoverySliceType())) {
        parseRecoverySlicePacket(packet);  // too short: the parser's refusal
    } else if (isPar2PacketOfType(packet, par2CreatorType())) {
        if (set.creatorText.empty()) set.creatorText = par2CreatorText(packet);
    }
}

}  // namespace

std::vector<std::filesystem::path> findPar2Files(const std::filesystem::path& setPath) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path folder = setPath.parent_path();
    if (folder.empty()) folder = ".";
    const std::string setName = pathToUtf8(setPath.filename());
    const std::string volumePrefix = pathToUtf8(setPath.stem()) + ".vol";

    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(setPath, error))) files.push_back(setPath);

    std::filesystem::directory_iterator listing(folder, error);
    if (error) return files;
    for (const auto& entry : listing) {
        if (!entry.is_regular_file()) continue;
        const auto& path = entry.path();
        if (pathToUtf8(path.filename()) == setName) continue;
        if (path.extension() != ".par2") continue;
        if (!startsWith(pathToUtf8(path.stem()), volumePrefix)) continue;
        files.push_back(path);
    }
    return files;
}

void addPar2SetBytes(Par2Set& set, const std::uint8_t* bytes, std::size_t length, bool keepRecoveryData,
                     Par2Workers* workers) {
    // Packets are read in place; only the recovery data that is kept is copied, once.
    const auto add = [&](const Par2PacketView& view) { addPacket(set, view, keepRecoveryData); };
    set.damagedPackets += workers != nullptr && workers->threads() > 1 ? forEachPar2PacketOn(*workers, bytes, length, add)
                                                                        : forEachPar2Packet(bytes, length, add);
}

Par2Set loadPar2Set(const std::filesystem::path& setPath, bool keepRecoveryData, Par2Workers* workers) {
    const auto files = findPar2Files(setPath);
    if (files.empty()) throw ToolError("no PAR2 files found for " + pathToUtf8(setPath));
    std::optional<Par2Workers> own;
    if (workers == nullptr) workers = &own.emplace(0);
    Par2Set set;
    AlignedBuffer buffer;  // one file at a time, reused
    for (const auto& file : files) {
        const Par2InputFile input(file);
        const std::uint64_t size = input.size();
        if (size > buffer.size()) {
            buffer = AlignedBuffer();
            buffer = AlignedBuffer(size);
        }
        workers->run(
            static_cast<std::size_t>((size + kReadPiece - 1) / kReadPiece),
            [&](std::size_t piece, Par2JobContext&) {
                const std::uint64_t offset = piece * kReadPiece;
                input.read(offset, buffer.data() + offset, std::min<std::uint64_t>(kReadPiece, size - offset));
            },
            [] {});
        addPar2SetBytes(set, buffer.data(), static_cast<std::size_t>(size), keepRecoveryData, workers);
    }
    if (!set.mainFound) throw ToolError("PAR2 set has no readable main packet: " + pathToUtf8(setPath));
    return set;
}

std::uint64_t par2SliceCount(std::uint64_t length, std::uint64_t sliceSize) {
    return length / sliceSize + (length % sliceSize != 0 ? 1 : 0);
}

void requireSafePar2FileName(const std::string& name) {
    const bool safe = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                      name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
                      isValidUtf8(name);
    if (!safe) throw ToolError("PAR2 set names a file with an unsafe name: " + sanitizeUtf8(name));
}

void requirePar2SliceLimit(std::uint64_t count) {
    if (count > kPar2MaxSlices) {
        throw ToolError("PAR2 supports at most " + std::to_string(kPar2MaxSlices) + " slices; this set declares " +
                        std::to_string(count));
    }
}

std::map<Md5Digest, std::uint64_t> checkPar2SetComplete(const Par2Set& set) {
    std::map<Md5Digest, std::uint64_t> firsts;
    std::uint64_t running = 0;
    for (const auto& id : set.main.recoverableFileIds) {
        const auto found = set.fileDescriptions.find(id);
        if (found == set.fileDescriptions.end()) {
            throw ToolError("PAR2 main packet names a file with no description packet; the set is incomplete");
        }
        firsts.emplace(id, running);
        // Each step is checked, so the sum cannot wrap.
        const std::uint64_t slices = par2SliceCount(found->second.length, set.main.sliceSize);
        requirePar2SliceLimit(slices);
        running += slices;
        requirePar2SliceLimit(running);
    }
    return firsts;
}

}  // namespace ovl::par2
