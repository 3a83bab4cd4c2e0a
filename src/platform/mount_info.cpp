/*
 * Turns the text of a mount table into entries and answers questions about them. readMountInfo
 * reads the file and passes its text to parseMountInfo, which cuts each line into fields and
 * decodes them. The two lookups work on a table the caller holds and rely on its order, since the
 * later of two mounts at one point is the one in force.
 */
#include "platform/mount_info.h"

#include <charconv>

#include "platform/sysfs.h"

namespace ovl::platform {
namespace {

constexpr std::size_t mountInfoLimit = 16u << 20;

// The pieces are views into the line. Splitting comes before unescaping, so a space inside a name,
// still written \040, cannot break a field in two.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The kernel writes space, tab, newline and backslash in names as a backslash and three octal
// digits.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
            // The first digit stops at 3 so that the value fits a byte (\377 is 255). For \040 the
            // sum is 0 + 4 * 8 + 0 = 32, a space. Anything else is copied unchanged.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool parseNumber(std::string_view text, std::uint32_t& value) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be digits: "8x" stops short of the end, and an empty text fails in
    // from_chars.
    return ec == std::errc() && ptr == end;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

        const auto fields = splitFields(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        // Type and source must follow the dash. This also drops lines with no dash or too few
        // fields, which makes the fixed indexes below safe.
        if (separator + 2 >= fields.size()) continue;
        MountEntry entry;
        const std::string_view device = fields[2];
        const std::size_t colon = device.find(':');
        if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), entry.major) ||
            !parseNumber(device.substr(colon + 1), entry.minor)) {
            continue;
        }
        entry.root = unescape(fields[3]);
        entry.mountPoint = unescape(fields[4]);
        entry.mountOptions = unescape(fields[5]);
        entry.fsType = unescape(fields[separator + 1]);
        entry.source = unescape(fields[separator + 2]);
        if (separator + 3 < fields.size()) entry.superOptions = unescape(fields[separator + 3]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

const MountEntry* mountContaining(const std::vector<MountEntry>& table, const std::filesystem::path& path) {
    const std::string text = path.string();
    const MountEntry* best = nullptr;
    for (const auto& entry : table) {
        const std::string& point = entry.mountPoint;
        // The character after the match must be a slash, so "/mnt/a" does not hold "/mnt/ab". The
        // root is tested apart because its own slash is already part of the match.
        const bool holds = point == "/" ? !text.empty() && text.front() == '/'
                                        : text.compare(0, point.size(), point) == 0 &&
                                              (text.size() == point.size() || text[point.size()] == '/');
        // With >= a later entry of equal length wins. The result points into the table and lasts
        // only as long as its elements stay put.
        if (holds && (best == nullptr || point.size() >= best->mountPoint.size())) best = &entry;
    }
    return best;
}

bool mountsFilesystemTop(const std::vector<MountEntry>& table, const std::filesystem::path& folder) {
    const std::string text = folder.string();
    const MountEntry* latest = nullptr;
    for (const auto& entry : table) {
        // The scan runs to the end so that the last match wins, even if an earlier one shows the
        // root.
        if (entry.mountPoint == text) latest = &entry;
    }
    return latest != nullptr && latest->root == "/";
}

std::vector<MountEntry> readMountInfo(const std::filesystem::path& file) {
    const auto text = readSysfsBytes(file, mountInfoLimit);
    // A failed read looks the same to the caller as a table without mounts.
    if (!text) return {};
    return parseMountInfo(*text);
}

}  // namespace ovl::platform
