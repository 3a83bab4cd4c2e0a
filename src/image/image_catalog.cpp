#include "image/image_catalog.h"

#include <algorithm>
#include <unordered_set>

#include "base/tool_error.h"
#include "image/image_path.h"
#include "platform/page_memory.h"

namespace ovl::image {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isKind(std::string_view kind) { return kind == "file" || kind == "directory" || kind == "stream"; }

bool isState(std::string_view state) {
    return state == "intact" || state == "partial" || state == "missing" || state == "metadata-only";
}

bool recoverabilityHolds(const ImageCatalogEntry& entry) {
    if (entry.state == "intact") return entry.missingBytes == 0;
    if (entry.state == "partial") return entry.missingBytes > 0 && entry.missingBytes < entry.size;
    if (entry.state == "missing") return entry.size > 0 && entry.missingBytes == entry.size;
    return true;
}

// One key per (volume, path, stream name): paths hold no NUL, so it separates them.
std::string entryKey(const ImageCatalogEntry& entry) {
    std::string key = std::to_string(entry.volume);
    key += '/';
    key += entry.path;
    key += '\0';
    key += entry.streamName;
    return key;
}

void appendEscapedField(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '%') {
            out += '%';
            out += kUpperHex[byte >> 4];
            out += kUpperHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

void appendLine(std::string& text, const std::string& line) {
    if (text.size() + line.size() + 1 > kMaxImageCatalogBytes) throw ToolError("image catalog exceeds 32 MiB");
    text += line;
    text += '\n';
}

std::string_view withoutCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

ImageCatalogEntry parseEntry(const std::vector<std::string_view>& fields, std::uint32_t volume) {
    ImageCatalogEntry entry;
    entry.volume = volume;
    entry.filesystem = unescapeCatalogField(fields[2]);
    entry.path = unescapeCatalogField(fields[3]);
    entry.streamName = unescapeCatalogField(fields[4]);
    entry.kind = std::string(fields[5]);
    entry.size = parseCatalogNumber(fields[6]);
    entry.state = std::string(fields[7]);
    entry.missingBytes = parseCatalogNumber(fields[8]);
    entry.detail = unescapeCatalogField(fields[9]);
    return entry;
}

}  // namespace

std::string escapeCatalogField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedField(out, text);
    return out;
}

std::string unescapeCatalogField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (text.size() - i < 3) throw ToolError("truncated catalog escape");
            const int high = upperHexValue(text[i + 1]);
            const int low = upperHexValue(text[i + 2]);
            if (high < 0 || low < 0) throw ToolError("invalid catalog escape");
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') throw ToolError("NUL in image catalog");
        out += c;
    }
    return out;
}

std::vector<std::string_view> splitTabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::uint64_t parseCatalogNumber(std::string_view field) {
    if (field.empty()) throw ToolError("invalid image catalog number");
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') throw ToolError("invalid image catalog number");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) throw ToolError("invalid image catalog number");
        value = value * 10 + digit;
    }
    return value;
}

std::string writeImageCatalog(const ImageCatalog& catalog) {
    if (!isSha256Hex(catalog.imageSha256)) throw ToolError("image catalog requires an image SHA-256");
    // The whole text is reserved at once (escapes aside): it reaches megabytes, and growing it
    // step by step copies it and touches fresh memory each time.
    std::size_t expected = 256;
    for (const ImageCatalogEntry& e : catalog.entries) {
        expected += 64 + e.filesystem.size() + e.path.size() + e.streamName.size() + e.kind.size() + e.state.size() +
                    e.detail.size();
    }
    std::string text;
    text.reserve(std::min(expected, kMaxImageCatalogBytes));
    platform::adviseHugePages(text.data(), text.capacity());
    appendLine(text, std::string(kImageCatalogHeader) + "\t" + catalog.imageSha256);
    std::string line;
    for (const ImageCatalogEntry& e : catalog.entries) {
        line.assign("entry\t");
        line += std::to_string(e.volume);
        line += '\t';
        appendEscapedField(line, e.filesystem);
        line += '\t';
        appendEscapedField(line, e.path);
        line += '\t';
        appendEscapedField(line, e.streamName);
        line += '\t';
        line += e.kind;
        line += '\t';
        line += std::to_string(e.size);
        line += '\t';
        line += e.state;
        line += '\t';
        line += std::to_string(e.missingBytes);
        line += '\t';
        appendEscapedField(line, e.detail);
        appendLine(text, line);
    }
    for (const ImageCatalogIssue& issue : catalog.issues) {
        appendLine(text, "issue\t" + std::to_string(issue.volume) + "\t" + escapeCatalogField(issue.filesystem) + "\t" +
                             escapeCatalogField(issue.detail));
    }
    appendLine(text, "complete\t" + std::to_string(catalog.entries.size()) + "\t" + (catalog.partial ? "1" : "0"));
    return text;
}

ImageCatalog parseImageCatalog(std::string_view text) {
    if (text.size() > kMaxImageCatalogBytes) throw ToolError("image catalog exceeds 32 MiB");
    if (text.empty()) throw ToolError("empty image catalog");
    ImageCatalog catalog;

    std::size_t at = text.find('\n');
    const std::vector<std::string_view> header = splitTabFields(withoutCarriageReturn(text.substr(0, at)));
    if (header.size() != 2 || header[0] != kImageCatalogHeader || !isSha256Hex(header[1])) {
        throw ToolError("invalid image catalog header");
    }
    catalog.imageSha256 = std::string(header[1]);
    if (at == std::string_view::npos || at + 1 == text.size()) throw ToolError("incomplete image catalog");

    bool trailer = false;
    std::unordered_set<std::string> seen;
    while (at != std::string_view::npos && at + 1 < text.size()) {
        const std::size_t start = at + 1;
        at = text.find('\n', start);
        const std::string_view line =
            withoutCarriageReturn(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (trailer || line.size() > kMaxImageCatalogLineBytes) {
            throw ToolError("invalid image catalog trailer or row size");
        }
        const std::vector<std::string_view> fields = splitTabFields(line);
        if (fields[0] == "complete" && fields.size() == 3) {
            if (parseCatalogNumber(fields[1]) != catalog.entries.size() || (fields[2] != "0" && fields[2] != "1")) {
                throw ToolError("invalid image catalog completion");
            }
            catalog.partial = fields[2] == "1";
            trailer = true;
            continue;
        }
        if (fields.size() < 2) throw ToolError("invalid image catalog row");
        const std::uint64_t volume = parseCatalogNumber(fields[1]);
        if (volume < 1 || volume > kMaxImageCatalogVolume) throw ToolError("invalid image catalog volume");

        if (fields[0] == "issue" && fields.size() == 4) {
            if (catalog.issues.size() >= kMaxImageCatalogIssues) throw ToolError("too many image catalog issues");
            catalog.issues.push_back({static_cast<std::uint32_t>(volume), unescapeCatalogField(fields[2]),
                                      unescapeCatalogField(fields[3])});
            continue;
        }
        if (fields[0] != "entry" || fields.size() != 10 || catalog.entries.size() >= kMaxImageCatalogEntries) {
            throw ToolError("invalid image catalog entry");
        }
        ImageCatalogEntry entry = parseEntry(fields, static_cast<std::uint32_t>(volume));
        const bool consistent = normalizeImagePath(entry.path) == entry.path && isKind(entry.kind) &&
                                entry.streamName.empty() == (entry.kind != "stream") &&
                                !(entry.path.empty() && entry.kind == "file") && entry.missingBytes <= entry.size &&
                                isState(entry.state) && seen.insert(entryKey(entry)).second;
        if (!consistent) throw ToolError("inconsistent image catalog entry");
        if (!recoverabilityHolds(entry)) throw ToolError("inconsistent image catalog recoverability");
        catalog.entries.push_back(std::move(entry));
    }
    if (!trailer) throw ToolError("incomplete image catalog");
    // A complete catalog may still hold "metadata-only" rows: entries with no data by nature.
    if (!catalog.partial && !catalog.issues.empty()) throw ToolError("incomplete image catalog");
    return catalog;
}

}  // namespace ovl::image
