#include "fs/fat/fat_directory.h"

#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"
#include "fs/entry_name.h"
#include "fs/fat/fat_names.h"

namespace ovl::fs::fat {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr std::uint8_t kLongNameAttributes = 0x0F;
constexpr std::uint8_t kVolumeLabel = 0x08;
constexpr std::uint8_t kDirectory = 0x10;
constexpr std::uint32_t kMaxLongNameEntries = 20;
constexpr std::size_t kMaxLongNameUnits = 255;
constexpr std::size_t kUnitsPerEntry = 13;
// Byte offsets of the 13 UTF-16 units of a long-name entry.
constexpr std::size_t kUnitOffsets[kUnitsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

}  // namespace

FatDirectoryDecoder::FatDirectoryDecoder(bool root, bool fat32) : root_(root), fat32_(fat32) {}

bool FatDirectoryDecoder::decode(std::span<const std::uint8_t> block) {
    if (block.size() > kMaxDirectoryBytes - bytesSeen_) throw ToolError("directory exceeds the 32 MiB reader limit");
    bytesSeen_ += block.size();
    for (std::size_t at = 0; block.size() - at >= kEntryBytes; at += kEntryBytes) {
        const std::uint8_t* entry = block.data() + at;
        ++slot_;
        if (entry[0] == 0x00) return false;
        if (entry[0] == 0xE5) {
            pending_ = false;
        } else if (entry[11] == kLongNameAttributes) {
            longNameEntry(entry);
        } else {
            shortEntry(entry);
        }
    }
    return true;
}

void FatDirectoryDecoder::longNameEntry(const std::uint8_t* entry) {
    const std::uint32_t sequence = entry[0] & 0x1F;
    if ((entry[0] & 0x40) != 0) {
        pending_ = true;
        pendingUnits_.assign(kUnitsPerEntry * sequence, u'\xFFFF');
        expectedSequence_ = sequence;
        runChecksum_ = entry[13];
    }
    const bool accepted = pending_ && sequence >= 1 && sequence <= kMaxLongNameEntries &&
                          sequence == expectedSequence_ && (entry[0] & 0xA0) == 0 && entry[12] == 0 &&
                          core::loadLe16(entry + 26) == 0 && entry[13] == runChecksum_;
    if (!accepted) {
        pending_ = false;
        return;
    }
    const std::size_t base = kUnitsPerEntry * (sequence - 1);
    for (std::size_t i = 0; i < kUnitsPerEntry; ++i) {
        pendingUnits_[base + i] = static_cast<char16_t>(core::loadLe16(entry + kUnitOffsets[i]));
    }
    --expectedSequence_;
}

// The long name collected for this short entry when the whole run arrived and belongs to it,
// else empty; the run is consumed either way.
// `note` says so when a whole long name is passed over because it cannot be a file name here.
std::string FatDirectoryDecoder::takeLongName(const std::uint8_t* entry, std::string& note) {
    const bool complete = pending_ && expectedSequence_ == 0 && shortNameChecksum(entry) == runChecksum_;
    pending_ = false;
    if (!complete) return {};
    std::u16string_view units = pendingUnits_;
    units = units.substr(0, units.find(u'\0'));
    if (units.size() > kMaxLongNameUnits || units.find(u'\xFFFF') != std::u16string_view::npos) return {};
    std::string name = decodeUtf16Name(units);
    // A '%' is escaped wherever it could read as the start of an escape (as in a short name's %XX),
    // so the shown name maps back to this entry alone, as exFAT and NTFS names do.
    if (fs::isSafeEntryName(name)) return fs::escapeDecodedName(name, "unsafe or ambiguous FAT filename");
    if (!name.empty()) {
        note =
            "the long name cannot be a file name here (a reserved or control character, a final dot or "
            "space, or a device name); listed under its short name";
    }
    return {};
}

// The "." and ".." entries that open every directory but the root link it to itself and its
// parent. Anywhere else, or naming a file, such a name is damage and the entry is listed.
bool FatDirectoryDecoder::isDirectoryLink(const std::string& name, std::uint8_t attributes) const {
    if (root_ || (attributes & kDirectory) == 0) return false;
    return (name == "." && slot_ == 1) || (name == ".." && slot_ == 2);
}

void FatDirectoryDecoder::shortEntry(const std::uint8_t* entry) {
    const std::uint8_t attributes = entry[11];
    std::string name = renderShortName(entry, 8, (entry[12] & 0x08) != 0);
    const std::string extension = renderShortName(entry + 8, 3, (entry[12] & 0x10) != 0);
    if (!extension.empty()) name += "." + extension;
    std::string note;
    if (std::string longName = takeLongName(entry, note); !longName.empty()) name = std::move(longName);

    if ((attributes & kVolumeLabel) != 0 || isDirectoryLink(name, attributes)) return;
    if (name == "." || name == "..") {
        const std::string shown = name == "." ? "%2E" : ".%2E";
        note = fs::strayDirectoryLinkNote(name, shown);
        name = shown;
    }
    if (!fs::isSafeEntryName(name) || !takenNames_.insert(core::lowerAscii(name)).second) {
        throw ToolError("unsafe or ambiguous FAT filename");
    }
    if (entries_.size() >= kMaxDirectoryEntries) throw ToolError("directory exceeds the entry limit");

    fs::ImageFile file;
    file.path = std::move(name);
    file.size = core::loadLe32(entry + 28);
    file.directory = (attributes & kDirectory) != 0;
    file.identity = core::loadLe16(entry + 26);
    if (fat32_) file.identity |= std::uint64_t{core::loadLe16(entry + 20)} << 16;
    file.fatTime = core::loadLe16(entry + 22);
    file.fatDate = core::loadLe16(entry + 24);
    file.fatAttributes = attributes;
    file.nameNote = std::move(note);
    entries_.push_back(std::move(file));
}

}  // namespace ovl::fs::fat
