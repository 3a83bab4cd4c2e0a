#include "integrity/par2/par2_windowed_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/byte_order.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/md5.h"
#include "integrity/par2/md5_lanes.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::integrity::par2 {
namespace {

constexpr std::uint64_t kReadPiece = 8u << 20;     // window bytes read per job
constexpr std::uint64_t kHashJobBytes = 4u << 20;  // packet bytes hashed per job

struct Candidate {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t damagedBefore = 0;  // impossible lengths passed over before it in this round
};

class WindowedScan {
public:
    WindowedScan(const Par2ScanInput& input, std::uint64_t windowBytes, Par2Workers* workers)
        : input_(input),
          workers_(workers != nullptr && workers->threads() > 1 ? workers : nullptr),
          capacity_(std::max<std::uint64_t>(windowBytes, kPar2HeaderSize)),
          window_(std::min(capacity_, input.size)) {}

    // Every intact packet in input order, exactly as the whole-buffer scan finds them: the
    // candidates of a window are gathered on the assumption that each one is intact, hashed
    // together, and taken in order up to the first that is not; the search then goes on one byte
    // after that one's magic. Verdicts are kept by offset, so a candidate is hashed once however
    // often the search passes it.
    std::uint64_t run(const std::function<void(const Par2ScannedPacket&)>& visit) {
        const std::uint64_t size = input_.size;
        std::uint64_t damaged = 0;
        std::uint64_t p = 0;
        while (size >= kPar2HeaderSize && p <= size - kPar2HeaderSize) {
            if (p < base_ || p + kPar2HeaderSize > base_ + filled_) fill(p);
            const Gathered gathered = gatherCandidates(p);
            hashPending(gathered.candidates);
            std::uint64_t counted = 0;
            if (const std::optional<std::uint64_t> resume = visitCandidates(gathered, visit, damaged, counted)) {
                p = *resume;
                intactAt_.erase(intactAt_.begin(), intactAt_.lower_bound(p));
                continue;
            }
            damaged += gathered.passedOver - counted;
            if (gathered.exhausted) break;
            p = gathered.next;
            if (gathered.slide) fill(p);
        }
        return damaged;
    }

private:
    // The candidates of the window from p on, in order, up to the first that needs the window
    // moved (or is longer than it) or to the end of the input.
    struct Gathered {
        std::vector<Candidate> candidates;
        std::uint64_t passedOver = 0;        // magics with an impossible length, so far
        std::uint64_t next = 0;              // where the search goes on
        bool exhausted = false;              // no packet can start after `next`
        bool slide = false;                  // the next candidate needs the window moved to it
        std::optional<Candidate> oversized;  // the next candidate is longer than the window
    };

    Gathered gatherCandidates(std::uint64_t p) const {
        const std::uint64_t size = input_.size;
        Gathered g;
        std::uint64_t q = p;
        for (;;) {
            const std::uint64_t end = base_ + filled_;
            const void* found = q < end ? std::memchr(window_.data() + (q - base_), 'P', end - q) : nullptr;
            if (found == nullptr) {
                if (end == size) g.exhausted = true;
                q = end;
                g.slide = !g.exhausted;
                break;
            }
            const std::uint64_t n =
                base_ + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(found) - window_.data());
            if (n > size - kPar2HeaderSize) {
                g.exhausted = true;
                break;
            }
            if (n + kPar2HeaderSize > end) {
                q = n;
                g.slide = true;
                break;
            }
            const std::uint8_t* at = window_.data() + (n - base_);
            if (!isPar2MagicAt(at)) {
                q = n + 1;
                continue;
            }
            const std::uint64_t length = core::loadLe64(at + 8);
            if (length < kPar2HeaderSize || length % 4 != 0 || length > size - n) {
                ++g.passedOver;
                q = n + 1;
                continue;
            }
            if (n + length > end) {
                if (length > capacity_) {
                    g.oversized = Candidate{n, length, g.passedOver};
                } else {
                    q = n;
                    g.slide = true;
                }
                break;
            }
            g.candidates.push_back({n, length, g.passedOver});
            q = n + length;
        }
        g.next = q;
        return g;
    }

    // Visits the intact candidates in order (counting the damage before each); where the search
    // resumes when one is not intact, or after an oversized one.
    std::optional<std::uint64_t> visitCandidates(const Gathered& g,
                                                 const std::function<void(const Par2ScannedPacket&)>& visit,
                                                 std::uint64_t& damaged, std::uint64_t& counted) {
        for (const Candidate& candidate : g.candidates) {
            damaged += candidate.damagedBefore - counted;
            counted = candidate.damagedBefore;
            if (intactAt_.at(candidate.offset)) {
                const std::uint8_t* at = window_.data() + (candidate.offset - base_);
                visit({candidate.offset, candidate.length, at, at + kPar2HeaderSize});
                continue;
            }
            ++damaged;
            return candidate.offset + 1;
        }
        if (!g.oversized) return std::nullopt;
        damaged += g.oversized->damagedBefore - counted;
        counted = g.oversized->damagedBefore;
        if (hashOversized(*g.oversized, visit)) return g.oversized->offset + g.oversized->length;
        ++damaged;
        return g.oversized->offset + 1;
    }

    // The window starts at `at` and holds as much of the input as fits.
    void fill(std::uint64_t at) {
        base_ = at;
        filled_ = std::min(capacity_, input_.size - at);
        const std::uint64_t pieces = (filled_ + kReadPiece - 1) / kReadPiece;
        const auto readPiece = [&](std::uint64_t piece) {
            const std::uint64_t offset = piece * kReadPiece;
            input_.read(base_ + offset, window_.data() + offset, std::min(kReadPiece, filled_ - offset));
        };
        if (workers_ != nullptr && pieces > 1) {
            workers_->run(
                static_cast<std::size_t>(pieces), [&](std::size_t piece, Par2JobContext&) { readPiece(piece); }, [] {});
        } else {
            for (std::uint64_t piece = 0; piece < pieces; ++piece) readPiece(piece);
        }
    }

    void hashPending(const std::vector<Candidate>& candidates) {
        std::vector<Par2PacketView> pending;
        std::vector<std::uint64_t> offsets;
        for (const Candidate& candidate : candidates) {
            if (intactAt_.count(candidate.offset) != 0) continue;
            const std::uint8_t* at = window_.data() + (candidate.offset - base_);
            pending.push_back({candidate.length, at, at + kPar2HeaderSize});
            offsets.push_back(candidate.offset);
        }
        std::vector<char> verdicts(pending.size(), 0);
        if (workers_ != nullptr && pending.size() > 1) {
            // A job holds enough packets to fill the MD5 lanes.
            std::vector<std::size_t> jobStarts;
            std::uint64_t jobBytes = kHashJobBytes;
            std::size_t jobPackets = kMd5Lanes;
            for (std::size_t j = 0; j < pending.size(); ++j) {
                if (jobBytes >= kHashJobBytes && jobPackets >= kMd5Lanes) {
                    jobStarts.push_back(j);
                    jobBytes = 0;
                    jobPackets = 0;
                }
                jobBytes += pending[j].length;
                ++jobPackets;
            }
            workers_->run(
                jobStarts.size(),
                [&](std::size_t job, Par2JobContext&) {
                    const std::size_t end = job + 1 < jobStarts.size() ? jobStarts[job + 1] : pending.size();
                    par2PacketHashesMatch(pending.data() + jobStarts[job], end - jobStarts[job],
                                          verdicts.data() + jobStarts[job]);
                },
                [] {});
        } else {
            par2PacketHashesMatch(pending.data(), pending.size(), verdicts.data());
        }
        for (std::size_t j = 0; j < pending.size(); ++j) intactAt_[offsets[j]] = verdicts[j] != 0;
    }

    // A packet longer than the window: its hash taken over pieces read through the window, which
    // is left empty afterwards. Visited (without a body) when intact.
    bool hashOversized(const Candidate& candidate, const std::function<void(const Par2ScannedPacket&)>& visit) {
        std::array<std::uint8_t, kPar2HeaderSize> header{};
        input_.read(candidate.offset, header.data(), header.size());
        Md5 hash;
        hash.update(header.data() + 32, kPar2HeaderSize - 32);
        filled_ = 0;
        for (std::uint64_t done = kPar2HeaderSize; done < candidate.length;) {
            const std::uint64_t piece = std::min(window_.size(), candidate.length - done);
            input_.read(candidate.offset + done, window_.data(), piece);
            hash.update(window_.data(), static_cast<std::size_t>(piece));
            done += piece;
        }
        if (std::memcmp(hash.finish().data(), header.data() + 16, 16) != 0) return false;
        visit({candidate.offset, candidate.length, header.data(), nullptr});
        return true;
    }

    const Par2ScanInput& input_;
    Par2Workers* workers_;
    std::uint64_t capacity_;
    AlignedBuffer window_;
    std::uint64_t base_ = 0;
    std::uint64_t filled_ = 0;
    std::map<std::uint64_t, bool> intactAt_;
};

}  // namespace

std::uint64_t scanPar2PacketsWindowed(const Par2ScanInput& input, std::uint64_t windowBytes, Par2Workers* workers,
                                      const std::function<void(const Par2ScannedPacket&)>& visit) {
    WindowedScan scan(input, windowBytes, workers);
    return scan.run(visit);
}

Par2Packet scannedPar2Packet(const Par2ScanInput& input, const Par2ScannedPacket& scanned) {
    Par2Packet packet;
    packet.length = scanned.length;
    std::copy_n(scanned.header + 16, packet.hash.size(), packet.hash.begin());
    std::copy_n(scanned.header + 32, packet.setId.size(), packet.setId.begin());
    std::copy_n(scanned.header + 48, packet.type.size(), packet.type.begin());
    const std::uint64_t bodyLength = scanned.length - kPar2HeaderSize;
    // An empty body has no storage to copy into: a copy to its null data would be undefined.
    if (bodyLength == 0) return packet;
    packet.body.resize(static_cast<std::size_t>(bodyLength));
    if (scanned.body != nullptr) {
        std::copy_n(scanned.body, packet.body.size(), packet.body.begin());
    } else {
        input.read(scanned.offset + kPar2HeaderSize, packet.body.data(), bodyLength);
    }
    return packet;
}

}  // namespace ovl::integrity::par2
