/*
 * Checks the leading bytes of a drive against fixed magic strings and returns a name and a
 * readable detail for each match. Most formats need one comparison at one offset, while UDF needs
 * an ordered walk over several sectors, done by a helper that yields at most one finding. Matches
 * do not exclude each other, so a disc with both ISO 9660 and UDF structures gives two findings.
 * No state is kept between calls.
 */
#include "sources/filesystem_signatures.h"

#include <optional>
#include <string_view>

#include "sources/report_text.h"

namespace ovl::sources {
namespace {

constexpr std::size_t udfFirstIdentifier = 32769;  // byte 1 of the 2048-byte sector 16
constexpr std::size_t udfDescriptorSize = 2048;
constexpr std::size_t udfLastIdentifier = 65536;

// The UDF volume recognition sequence: a BEA01 followed by NSR02 or NSR03 before any TEA01.
std::optional<SignatureFinding> findUdf(const std::uint8_t* head, std::size_t length) {
    std::optional<std::size_t> beaOffset;
    // The bound keeps the whole sector inside the buffer: its first byte is at - 1, so its end is
    // at - 1 + 2048. The last identifier tried is at 63489, in sector 31.
    for (std::size_t at = udfFirstIdentifier; at <= udfLastIdentifier && at + udfDescriptorSize - 1 <= length;
         at += udfDescriptorSize) {
        // ISO 9660 descriptors may share this area, so they are passed over without ending the
        // search.
        if (hasLiteralAt(head, length, at, "CD001") || head[at - 1] != 0) continue;
        // Until BEA01 is seen nothing else counts, so an earlier NSR or TEA01 is ignored.
        if (!beaOffset) {
            if (hasLiteralAt(head, length, at, "BEA01")) beaOffset = at;
            continue;
        }
        for (const char* nsr : {"NSR02", "NSR03"}) {
            if (hasLiteralAt(head, length, at, nsr)) {
                return SignatureFinding{
                    "UDF",
                    formatLine("volume recognition 'BEA01' @offset 0x%llx, '%s' @offset 0x%llx",
                               static_cast<unsigned long long>(*beaOffset), nsr, static_cast<unsigned long long>(at))};
            }
        }
        if (hasLiteralAt(head, length, at, "TEA01")) break;
    }
    return std::nullopt;
}

}  // namespace

std::vector<SignatureFinding> scanFilesystemSignatures(const std::uint8_t* head, std::size_t length) {
    std::vector<SignatureFinding> found;
    const auto at = [&](std::size_t offset, std::string_view literal) {
        return hasLiteralAt(head, length, offset, literal);
    };
    if (at(3, "NTFS    ")) found.push_back({"NTFS", "OEM ID 'NTFS    ' @offset 3"});
    if (at(3, "EXFAT   ")) found.push_back({"exFAT", "OEM ID 'EXFAT   ' @offset 3"});
    if (at(82, "FAT32   ")) found.push_back({"FAT32", "filesystem type 'FAT32   ' @offset 0x52"});
    if (at(54, "FAT16   ")) found.push_back({"FAT16", "filesystem type 'FAT16   ' @offset 0x36"});
    if (at(0, "LUKS\xba\xbe")) {
        // The version is big-endian: bytes 00 02 give 2. A buffer that ends right after the six
        // magic bytes reports 0.
        const unsigned version = length >= 8 ? (static_cast<unsigned>(head[6]) << 8) | head[7] : 0;
        found.push_back({"LUKS", "magic 'LUKS' @0, version=" + std::to_string(version)});
    }
    // The magic is stored little-endian, hence 53 before EF.
    if (at(1080, "\x53\xef")) found.push_back({"ext2/3/4", "magic 0xEF53 @offset 0x438"});
    if (at(0, "XFSB")) found.push_back({"XFS", "magic 'XFSB' @offset 0"});
    if (at(65600, "_BHRfS_M")) found.push_back({"btrfs", "magic '_BHRfS_M' @offset 0x10040"});
    if (auto udf = findUdf(head, length)) found.push_back(std::move(*udf));
    if (at(1024, "H+")) {
        found.push_back({"HFS+", "magic 'H+' @offset 0x400"});
    } else if (at(1024, "HX")) {
        found.push_back({"HFSX", "magic 'HX' @offset 0x400"});
    }
    if (at(32, "NXSB")) found.push_back({"APFS", "container magic 'NXSB' @offset 32"});
    // The literal is split because C, D and the digits are hex digits and would otherwise extend
    // the \x01 escape.
    if (at(32768,
           "\x01"
           "CD001"))
        found.push_back({"ISO 9660", "'CD001' @offset 0x8001"});
    for (std::size_t sector = 0; sector <= 3; ++sector) {
        if (at(512 * sector, "LABELONE")) {
            found.push_back({"LVM2 PV", "'LABELONE' @sector " + std::to_string(sector)});
            break;
        }
    }
    // The signature fills the last ten bytes of the first page, so its offset depends on the page
    // size: 4086 for 4096.
    for (std::size_t page : {4096u, 8192u, 16384u, 65536u}) {
        if (at(page - 10, "SWAPSPACE2")) {
            found.push_back({"Linux swap", "'SWAPSPACE2' @offset " + std::to_string(page - 10) + " (page " +
                                               std::to_string(page) + ")"});
            break;
        }
    }
    return found;
}

}  // namespace ovl::sources
