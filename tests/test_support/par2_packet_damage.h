// A PAR2 set file damaged in a way only its body parsers can see: its main packet cut to its
// header, with a packet hash that is right for the empty body.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "integrity/par2/par2_packet.h"
#include "test_support/file_contents.h"

namespace ovl::test {

// The set file with its first main packet replaced by one of the same set whose body is empty.
inline void cutMainPacketToItsHeader(const std::filesystem::path& setFile) {
    namespace par2 = integrity::par2;
    std::vector<std::uint8_t> bytes = readFileBytes(setFile);
    std::size_t at = 0;
    std::uint64_t damaged = 0;
    par2::Par2PacketView view;
    while (par2::findNextPar2Packet(bytes.data(), bytes.size(), at, view, damaged)) {
        if (!std::equal(par2::par2MainType().begin(), par2::par2MainType().end(), view.header + 48)) continue;
        par2::Md5Digest setId{};
        std::copy_n(view.header + 32, setId.size(), setId.begin());
        const std::vector<std::uint8_t> header = par2::framePar2Packet(setId, par2::par2MainType(), {});
        const auto start = bytes.begin() + (view.header - bytes.data());
        bytes.erase(start + static_cast<std::ptrdiff_t>(header.size()),
                    start + static_cast<std::ptrdiff_t>(view.length));
        std::copy(header.begin(), header.end(), start);
        std::ofstream out(setFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + setFile.string());
        return;
    }
    throw std::runtime_error("no main packet in " + setFile.string());
}

}  // namespace ovl::test
