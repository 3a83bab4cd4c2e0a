/*
 * Collects the files a PAR2 program would load together with a given set and checks their file
 * description packets against the one expected name. The folder listing runs through a filter that
 * also records each matching name, so a name that matched but was not returned can be spotted
 * afterwards. The returned files are then scanned one after another on a shared pool of workers,
 * and the packet callback adds what it meets to a single result.
 */
#include "integrity/par2/par2_described_names.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/paths.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_windowed_scan.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::integrity::par2 {
namespace {

bool isLoadedBeside(const std::string& name, const std::string& stem) {
    // The 5 stands for ".par2" and the 1 for the dot after the stem, so one dot cannot serve as
    // both: for the stem "a", "a.par2" has 6 characters and fails, while "a..par2" has 7 and
    // passes.
    if (name.size() < stem.size() + 1 + 5 || name.compare(0, stem.size() + 1, stem + ".") != 0) return false;
    std::string extension = name.substr(name.size() - 5);
    // Folds ASCII letters only, whatever the locale; the stem before it must match in exact case.
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension == ".par2";
}

}  // namespace

Par2DescribedNames readPar2DescribedNames(const std::filesystem::path& setPath, const std::string& expectedName) {
    Par2DescribedNames found;
    const std::string stem = core::pathToUtf8(setPath.stem());
    std::vector<std::string> loaded;
    found.files = par2FilesBeside(setPath, [&stem, &loaded](const std::string& name) {
        if (!isLoadedBeside(name, stem)) return false;
        loaded.push_back(name);
        return true;
    });
    if (found.files.empty()) throw ToolError("no PAR2 files found for " + core::pathToUtf8(setPath));
    // Those names that were not taken are no regular files: a PAR2 program follows a link there,
    // to bytes this reading never sees.
    for (const std::string& name : loaded) {
        const auto taken = [&name](const std::filesystem::path& file) {
            return core::pathToUtf8(file.filename()) == name;
        };
        if (std::none_of(found.files.begin(), found.files.end(), taken)) {
            found.irregularName = name;
            break;
        }
    }
    Par2Workers workers(0);
    for (const std::filesystem::path& path : found.files) {
        const Par2InputFile file(path);
        Par2ScanInput input;
        input.size = file.size();
        input.read = [&file](std::uint64_t offset, std::uint8_t* into, std::uint64_t count) {
            file.read(offset, into, count);
        };
        scanPar2PacketsWindowed(input, par2SetWindowBytes(), &workers, [&](const Par2ScannedPacket& scanned) {
            Par2PacketType type{};
            std::copy_n(scanned.header + 48, type.size(), type.begin());
            if (type == par2MainType()) found.mainFound = true;
            if (type != par2FileDescriptionType()) return;
            // Checked before scannedPar2Packet fetches the body, so a huge claimed length is
            // refused without being read into memory.
            if (scanned.length - kPar2HeaderSize > kPar2DescriptionBodyLimit) {
                throw ToolError("PAR2 file description in " + core::pathToUtf8(path) + " is longer than " +
                                std::to_string(kPar2DescriptionBodyLimit) + " bytes");
            }
            std::string name = parseFileDescriptionPacket(scannedPar2Packet(input, scanned)).name;
            ++found.descriptions;
            // Later foreign names leave the first one in place, though their packets still count
            // as descriptions.
            if (name != expectedName && !found.foreign) {
                found.foreign = true;
                found.foreignName = std::move(name);
            }
        });
    }
    return found;
}

}  // namespace ovl::integrity::par2
