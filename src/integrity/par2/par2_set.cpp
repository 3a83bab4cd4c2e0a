/*
 * Finds the files of a PAR2 set, scans each for intact packets and sorts them into one Par2Set.
 * loadPar2Set runs the whole path: findPar2Files lists the files, addPar2SetInput scans one
 * through a window, and addPacket files each packet the scan hands over under its type.
 * Descriptions, checksums and the main packet are kept parsed, while a recovery slice leaves only
 * its location, so its data stays on disk. What is kept is counted in recordBytes against a fixed
 * budget. checkPar2SetComplete reads the main packet and the descriptions, so it belongs after
 * every file has been added.
 */
#include "integrity/par2/par2_set.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/paths.h"
#include "core/text.h"
#include "integrity/par2/folder_listing.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_memory_budget.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_windowed_scan.h"
#include "integrity/par2/par2_workers.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity::par2 {
namespace {

// Charged flat whatever the slice size, because the slice's data is not kept.
constexpr std::uint64_t kRecoveryRecordCost = 64;  // a recovery slice's place in the map

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Compares with the room left instead of adding, so a huge `bytes` cannot wrap the sum. The
// subtraction itself relies on recordBytes never passing the budget, which holds as long as it
// grows only through charge. With 67108800 bytes kept, 64 more pass and 65 throw.
void requireRoomFor(const Par2Set& set, std::uint64_t bytes) {
    if (bytes > kPar2SetRecordBudget - set.recordBytes) {
        throw ToolError("PAR2 set needs more than " + std::to_string(kPar2SetRecordBudget) +
                        " bytes for its packets; it cannot be loaded");
    }
}

void charge(Par2Set& set, std::uint64_t bytes) {
    requireRoomFor(set, bytes);
    set.recordBytes += bytes;
}

// The packet as the body parsers take it. Only packets that may be kept come here, so the
// budget bounds what is read.
Par2Packet wholePacket(const Par2Set& set, const Par2ScanInput& input, const Par2ScannedPacket& scanned) {
    // Checked before the read, so a body too big for the remaining budget is refused without being
    // loaded. Nothing is charged yet: the caller does that once it knows the packet is not a
    // duplicate.
    requireRoomFor(set, scanned.length - kPar2HeaderSize);
    return scannedPar2Packet(input, scanned);
}

// Files one scanned packet by its type; a type not handled here is ignored. In each branch the
// duplicate test comes before the charge, so packets repeated across volumes do not use up the
// budget.
void addPacket(Par2Set& set, std::size_t file, const Par2ScanInput& input, const Par2ScannedPacket& scanned) {
    Md5Digest setId{};
    Par2PacketType type{};
    // A PAR2 header holds the set id at byte 32 and the type at byte 48, 16 bytes each.
    std::memcpy(setId.data(), scanned.header + 32, 16);
    std::memcpy(type.data(), scanned.header + 48, 16);
    if (set.mainFound && setId != set.setId) return;
    const std::uint64_t bodyLength = scanned.length - kPar2HeaderSize;
    // The body starts with a 4-byte exponent, so more than 4 bytes means there is slice data to
    // point at. Shorter bodies fall through to the parser further down.
    if (type == par2RecoverySliceType() && bodyLength > 4) {
        std::uint8_t exponentBytes[4];
        if (scanned.body != nullptr) {
            std::memcpy(exponentBytes, scanned.body, 4);
        } else {
            // Without the body at hand only the exponent is fetched, not the slice behind it.
            input.read(scanned.offset + kPar2HeaderSize, exponentBytes, 4);
        }
        const std::uint32_t exponent = core::loadLe32(exponentBytes);
        if (set.recoverySlices.count(exponent) != 0) return;
        charge(set, kRecoveryRecordCost);
        // The reference skips header and exponent: a packet at offset 1000 with a 64-byte header
        // and a 4100-byte body gives offset 1068 and length 4096.
        set.recoverySlices[exponent] = {file, scanned.offset + kPar2HeaderSize + 4, bodyLength - 4};
        return;
    }
    if (type == par2MainType()) {
        if (set.mainFound) return;
        const Par2Packet packet = wholePacket(set, input, scanned);
        set.main = parseMainPacket(packet);
        charge(set, packet.body.size());
        set.setId = packet.setId;
        // Set after parsing and charging, so a main packet that throws in either does not count as
        // found. From here on the set id filters later packets.
        set.mainFound = true;
    } else if (type == par2FileDescriptionType()) {
        // The file id lies inside the body, so the packet has to be parsed before a duplicate can
        // be recognised.
        auto description = parseFileDescriptionPacket(wholePacket(set, input, scanned));
        if (set.fileDescriptions.count(description.fileId) != 0) return;
        charge(set, bodyLength);
        set.fileDescriptions.emplace(description.fileId, std::move(description));
    } else if (type == par2SliceChecksumType()) {
        auto checksums = parseSliceChecksumPacket(wholePacket(set, input, scanned));
        if (set.sliceChecksums.count(checksums.fileId) != 0) return;
        charge(set, bodyLength);
        set.sliceChecksums.emplace(checksums.fileId, std::move(checksums));
    } else if (type == par2RecoverySliceType()) {
        parseRecoverySlicePacket(wholePacket(set, input, scanned));  // too short: the parser's refusal
    } else if (type == par2CreatorType()) {
        // The first text that is not empty wins; an empty one leaves the place open for a later
        // packet.
        if (!set.creatorText.empty()) return;
        set.creatorText = par2CreatorText(wholePacket(set, input, scanned));
        charge(set, set.creatorText.size());
    }
}

void addPar2SetInput(Par2Set& set, const std::filesystem::path& path, const Par2ScanInput& input,
                     std::uint64_t windowBytes, Par2Workers* workers) {
    // The index is taken before the push, so it names this file's own entry. Every input gets an
    // entry, even one without packets, which keeps the `file` of each recovery reference in step
    // with Par2Set::files.
    const std::size_t file = set.files.size();
    set.files.push_back(path);
    set.damagedPackets += scanPar2PacketsWindowed(
        input, windowBytes, workers, [&](const Par2ScannedPacket& packet) { addPacket(set, file, input, packet); });
}

}  // namespace

std::vector<std::filesystem::path> par2FilesBeside(const std::filesystem::path& setPath,
                                                   const std::function<bool(const std::string& name)>& belongs) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path folder = setPath.parent_path();
    // A bare file name has no parent path, and an empty path cannot be listed.
    if (folder.empty()) folder = ".";
    const std::string setName = core::pathToUtf8(setPath.filename());

    platform::FileStatus status;
    const int error = platform::fileStatus(setPath, status);
    // A missing set file is not an error here: its volumes are still listed below and may carry
    // everything the load needs.
    if (error == 0 && status.kind != platform::FileStatus::Kind::missing) files.push_back(setPath);

    std::vector<std::string> names;
    // A folder that cannot be listed still yields the set file found above.
    if (listFolderRefusingLinks(folder, names) != 0) return files;
    for (const std::string& name : names) {
        // The set's own name is skipped so that it is not scanned twice.
        if (name == setName || !belongs(name)) continue;
        const std::filesystem::path path = folder / name;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        files.push_back(path);
    }
    return files;
}

std::vector<std::filesystem::path> findPar2Files(const std::filesystem::path& setPath) {
    // For "photos.par2" the prefix is "photos.vol", which accepts "photos.vol003+04.par2" and
    // leaves out "photos2.vol0.par2".
    const std::string volumePrefix = core::pathToUtf8(setPath.stem()) + ".vol";
    return par2FilesBeside(setPath, [&volumePrefix](const std::string& name) {
        const std::filesystem::path path(name);
        return path.extension() == ".par2" && startsWith(core::pathToUtf8(path.stem()), volumePrefix);
    });
}

void addPar2SetBytes(Par2Set& set, const std::uint8_t* bytes, std::size_t length, Par2Workers* workers,
                     std::uint64_t windowBytes) {
    Par2ScanInput input;
    input.size = length;
    input.read = [bytes](std::uint64_t offset, std::uint8_t* into, std::uint64_t count) {
        // An empty input may come with a null pointer, which memcpy must not be given even for
        // zero bytes. The offset is not checked, so reads have to stay within input.size.
        if (count != 0) std::memcpy(into, bytes + offset, static_cast<std::size_t>(count));
    };
    addPar2SetInput(set, {}, input, windowBytes, workers);
}

// A 256 MiB budget gives 32 MiB; 256 KiB would give 32 KiB and is raised to 64 KiB.
std::uint64_t par2SetWindowBytes() { return std::clamp<std::uint64_t>(par2MemoryBudget() / 8, 64u << 10, 64u << 20); }

Par2Set loadPar2Set(const std::filesystem::path& setPath, Par2Workers* workers) {
    const auto files = findPar2Files(setPath);
    if (files.empty()) throw ToolError("no PAR2 files found for " + core::pathToUtf8(setPath));
    // Declared outside the loop so that one set of workers serves every file and outlives the last
    // scan.
    std::optional<Par2Workers> own;
    if (workers == nullptr) workers = &own.emplace(0);
    const std::uint64_t window = par2SetWindowBytes();
    Par2Set set;
    for (const auto& path : files) {
        // Lives for one turn of the loop, as does the reader that refers to it; the set keeps only
        // paths and offsets.
        const Par2InputFile file(path);
        Par2ScanInput input;
        input.size = file.size();
        input.read = [&file](std::uint64_t offset, std::uint8_t* into, std::uint64_t count) {
            file.read(offset, into, count);
        };
        addPar2SetInput(set, path, input, window, workers);
    }
    // Tested after the last file, since any volume may hold the main packet.
    if (!set.mainFound) throw ToolError("PAR2 set has no readable main packet: " + core::pathToUtf8(setPath));
    return set;
}

// Adding the remainder's slice separately avoids the overflow that length + sliceSize - 1 could
// cause. 10 bytes in slices of 4 make 2 + 1 = 3, and an empty file has none. sliceSize must not be
// zero.
std::uint64_t par2SliceCount(std::uint64_t length, std::uint64_t sliceSize) {
    return length / sliceSize + (length % sliceSize != 0 ? 1 : 0);
}

void requireSafePar2FileName(const std::string& name) {
    // The zero byte needs its own test because std::string carries it, while a C path call would
    // end the name there.
    const bool safe = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                      name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
                      core::isValidUtf8(name);
    if (!safe) throw ToolError("PAR2 set names a file with an unsafe name: " + core::escapeControlCharacters(name));
}

void requirePar2SliceLimit(std::uint64_t count) {
    if (count > kPar2MaxSlices) {
        throw ToolError("PAR2 supports at most " + std::to_string(kPar2MaxSlices) + " slices; this set declares " +
                        std::to_string(count));
    }
}

// Walks the files in the main packet's order, which fixes the numbering. With slices of 4 bytes,
// files of 10, 0 and 4 bytes start at 0, 3 and 3: an empty file shares its index with the next
// one.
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

}  // namespace ovl::integrity::par2
