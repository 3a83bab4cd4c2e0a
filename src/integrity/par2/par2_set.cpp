#include "integrity/par2/par2_set.h"

#include <cstring>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
#include "core/tool_error.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_packet.h"

namespace ovl {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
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

void addPar2SetBytes(Par2Set& set, const std::uint8_t* bytes, std::size_t length, bool keepRecoveryData) {
    std::uint64_t damaged = 0;
    std::vector<Par2Packet> packets = scanPar2Packets(bytes, length, &damaged);
    set.damagedPackets += damaged;
    for (auto& packet : packets) {
        if (set.mainFound && packet.setId != set.setId) continue;
        if (isPar2PacketOfType(packet, par2MainType())) {
            if (set.mainFound) continue;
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
            // The parser's refusals without a copy of the data: the body itself becomes the slice.
            if (packet.body.size() <= 4) parseRecoverySlicePacket(packet);
            std::uint32_t exponent = 0;
            for (int b = 3; b >= 0; --b) exponent = (exponent << 8) | packet.body[static_cast<std::size_t>(b)];
            if (set.recoverySliceLengths.count(exponent) != 0) continue;
            set.recoverySliceLengths[exponent] = packet.body.size() - 4;
            if (keepRecoveryData) {
                std::vector<std::uint8_t> data = std::move(packet.body);
                data.erase(data.begin(), data.begin() + 4);
                set.recoverySlices.emplace(exponent, std::move(data));
            }
        } else if (isPar2PacketOfType(packet, par2CreatorType())) {
            if (set.creatorText.empty()) set.creatorText = par2CreatorText(packet);
        }
    }
}

Par2Set loadPar2Set(const std::filesystem::path& setPath, bool keepRecoveryData) {
    const auto files = findPar2Files(setPath);
    if (files.empty()) throw ToolError("no PAR2 files found for " + pathToUtf8(setPath));
    Par2Set set;
    for (const auto& file : files) {
        const std::vector<std::uint8_t> bytes = readWholeFile(file);
        addPar2SetBytes(set, bytes.data(), bytes.size(), keepRecoveryData);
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

}  // namespace ovl
