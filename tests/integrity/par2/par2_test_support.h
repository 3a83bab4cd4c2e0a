// Small helpers shared by the PAR2 tests: files as bytes, folder listings, and the recovery
// slices of a set keyed by exponent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"

#include "test_support/file_contents.h"

namespace ovl::test {

// An existing file is emptied first, so writing fewer bytes leaves no old tail behind. The folder
// must already exist, since the stream creates only the file.
inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The standard fixes the output of mt19937_64, so one seed gives the same bytes on every run and
// platform; each byte is bits 13 to 20 of one draw.
inline std::vector<std::uint8_t> randomContent(std::size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(rng() >> 13);
    return bytes;
}

// A folder that does not exist gives an empty set; subfolders are listed by name but not entered.
inline std::set<std::string> fileNames(const std::filesystem::path& folder) {
    std::set<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Every recovery slice found in the folder's .par2 files, by exponent.
inline std::map<std::uint32_t, std::vector<std::uint8_t>> recoverySlicesIn(const std::filesystem::path& folder) {
    std::map<std::uint32_t, std::vector<std::uint8_t>> slices;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".par2") continue;
        const auto bytes = readFileBytes(entry.path());
        for (const auto& packet : integrity::par2::scanPar2Packets(bytes.data(), bytes.size())) {
            if (!integrity::par2::isPar2PacketOfType(packet, integrity::par2::par2RecoverySliceType())) continue;
            auto slice = integrity::par2::parseRecoverySlicePacket(packet);
            // An exponent met again, in the same file or another, replaces the earlier slice, so
            // the map's size counts distinct exponents.
            slices[slice.exponent] = std::move(slice.data);
        }
    }
    return slices;
}

}  // namespace ovl::test
