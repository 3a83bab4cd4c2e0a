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
    // Packets are read in place; only the recovery data that is kept is copied, once.
    set.damagedPackets += forEachPar2Packet(bytes, length, [&](const Par2PacketView& view) {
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
    });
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
